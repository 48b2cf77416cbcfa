// The compose job with the real runner and the fake claude program, which
// copies a fixture folder (holding a draft.md or none) into its working
// folder, hangs, or dumps what it was started with.

#include "assistant/AssistantTestSupport.h"
#include "assistant/mail/EmailDraft.h"
#include "assistant/ivra/IvraComposeController.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "common/ScriptedModel.h"
#include "common/TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <sys/stat.h>

using namespace AssistantTestSupport;
using ComposeError = IvraComposeController::ComposeError;

// Registers std::optional<QByteArray> with the meta-type system so result_data can use it as a
// column type. An empty optional there means the fixture holds no draft.md.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// What the completion callback saw: how often it ran, whether any call came on a thread other than
// the application's, and the last result. Tests compare calls against 0 and 1 to show the callback
// is never synchronous and never repeated.
struct Outcome {
    int calls = 0;
    bool offMainThread = false;
    std::optional<IvraComposeController::Result> result;
};

// A minimal well-formed draft: frontmatter between two "---" lines, then a body. Rows compare the
// returned text with these exact bytes.
const QByteArray validDraft = "---\nto: ann@example.com\nsubject: Lunch\n---\nNoon?\n";

// The prompt as the program must see it, written out here on its own.
const QString expectedPrompt = QString::fromUtf8(
    "Compose an email draft per this instruction. If it's a reply, ground it in the recent email\n"
    "available under the email-cache dir (cite nothing; just write a good message).\n"
    "\n"
    "When replying to a SPECIFIC email from the email-cache dir, thread the reply:\n"
    "  - Read that email's body file and copy its `Message-ID:` header value.\n"
    "  - Add an `in_reply_to:` frontmatter line with exactly that Message-ID (e.g.\n"
    "    `in_reply_to: <reply-1234@mail.example.com>`).\n"
    "  - Prefix the subject with \"Re: \" (don't double it if it already starts with \"Re:\").\n"
    "Omit `in_reply_to:` entirely for a fresh, non-reply email.\n"
    "\n"
    "Write EXACTLY ONE file named `draft.md` in your working directory, in this exact format:\n"
    "---\n"
    "to: <comma-separated real recipient addresses>\n"
    "cc: <comma-separated, or empty>\n"
    "subject: <subject line>\n"
    "in_reply_to: <Message-ID of the email being replied to, or omit this line entirely>\n"
    "---\n"
    "<plain-text body>\n"
    "\n"
    "Use real recipient email addresses only. Do NOT send anything \xE2\x80\x94 a human will review the draft\n"
    "and send it. Do not write any file other than draft.md.\n"
    "\n"
    "Instruction: ");

// An upper-case UUID without braces. foreignIdsTouchNothing shows this is the only id form the
// controller acts on.
QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Returns the permission bits of the file, with setuid, setgid and sticky kept by the 07777 mask,
// or -1 when stat fails. stat follows symbolic links.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// The real runner, keeping what each run asked of the sandbox.
class RecordingRunner : public IvraRunning {
public:
    // Stores the options before handing the run to the real runner, so a test can check the
    // sandbox request of the job that actually ran.
    std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args, const QString& cwd,
                                           const IvraEnvironment& env, std::function<void(const QString&)> onLine,
                                           std::function<void(int)> onExit, const IvraRunOptions& options) override
    {
        lastOptions = options;
        return m_live.run(executable, args, cwd, env, std::move(onLine), std::move(onExit), options);
    }
    // Empty until the first run. After several runs it holds only the options of the latest one.
    std::optional<IvraRunOptions> lastOptions;

private:
    LiveIvraRunner m_live;
};

} // namespace

// init gives every test its own fixture folder, marker and controller. cleanup destroys the
// controller and waits until no process carrying the marker is left, so one test's job cannot leak
// into the next.
class TestIvraCompose : public QObject {
    Q_OBJECT

    QString m_fixtures;
    // A fresh 128-bit id passed to every job as FAKE_TEST_MARKER. runningFor finds a test's live
    // jobs by looking for it.
    QString m_marker;
    // Some tests replace this with a controller built on another runner. cleanup resets whichever
    // one is current.
    std::unique_ptr<IvraComposeController> m_controller;

    // A folder the fake copies into its working folder: draft.md with these bytes, or nothing.
    QString fixture(const QString& name, const std::optional<QByteArray>& draft)
    {
        // One subfolder per fixture name. With draft empty the folder stays empty, so the fake
        // copies nothing and the job ends without a draft.
        const QString dir = m_fixtures + u'/' + name;
        QDir().mkpath(dir);
        if (draft) TestSupport::writeFile(dir + QStringLiteral("/draft.md"), *draft);
        return dir;
    }

    // Builds the job environment from jobEnv plus the marker. Passing a separate marker lets a
    // test tell two jobs apart, as secondComposeUnderTheSameId does with suffixes "a" and "b".
    IvraEnvironment env(const IvraEnvironment& extra, const QString& marker = QString()) const
    {
        IvraEnvironment e = jobEnv(extra);
        e.insert(QStringLiteral("FAKE_TEST_MARKER"), marker.isEmpty() ? m_marker : marker);
        return e;
    }

    // Starts a compose through the current controller with a fixed cache path that need not exist.
    // sandboxOptions and commandLine check that this path reaches the job unchanged.
    std::shared_ptr<Outcome> compose(const QString& id, const IvraEnvironment& environment,
                                     const QString& instruction = QStringLiteral("Ask Ann about lunch"))
    {
        // Shared with the callback, so a completion that arrives after the check has moved on
        // still writes into live storage.
        auto o = std::make_shared<Outcome>();
        m_controller->compose(id, instruction, QStringLiteral("/cache/of/email"), environment,
                              [o](const IvraComposeController::Result& r) {
                                  ++o->calls;
                                  // Flags any call made off the application's main thread. result
                                  // then checks this was never set.
                                  if (QThread::currentThread() != QCoreApplication::instance()->thread())
                                      o->offMainThread = true;
                                  o->result = r;
                              });
        return o;
    }

    // True while any process mentions the marker, meaning some job started by this test is still
    // alive.
    static bool runningFor(const QString& marker) { return !processesMentioning(marker.toUtf8()).isEmpty(); }
    // Folders of dropped drafts the outbox still holds.
    QStringList droppedFolders() const
    {
        // discard appears to rename a draft's folder to a ".dropped-*" name and remove it later.
        // These tests watch that name to see when the removal has finished.
        return QDir(m_controller->baseDir()).entryList({QStringLiteral(".dropped-*")}, QDir::AllEntries | QDir::Hidden);
    }

private slots:
    // Runs before every test function.
    void init()
    {
        m_fixtures = TestSupport::makeTempDir(QStringLiteral("fixtures"));
        m_marker = QUuid::createUuid().toString(QUuid::Id128);
        const QString program = fakeClaude();
        // The real runner and a resolver that always returns the fake program. sandboxOptions
        // replaces this controller.
        m_controller = std::make_unique<IvraComposeController>(std::make_shared<LiveIvraRunner>(),
                                                               [program] { return program; });
    }

    void cleanup()
    {
        // The controller is destroyed first, and the wait below then shows its destruction ends
        // the jobs it started.
        m_controller.reset();
        // No job of a test outlives it.
        QTRY_VERIFY_WITH_TIMEOUT(!runningFor(m_marker), 10000);
    }

    void outboxIsInTheHomeFolder()
    {
        // The outbox sits under the home folder. init built the controller without a base folder,
        // so it uses this default.
        QCOMPARE(IvraComposeController::defaultBaseDir(), QDir::homePath() + QStringLiteral("/.corvanta/email-outbox"));
        QCOMPARE(m_controller->baseDir(), IvraComposeController::defaultBaseDir());
    }

    // What the job leaves in its folder decides the result; its exit status does not.
    void result_data()
    {
        // Each row gives the draft bytes the fake leaves (or none), the exit status it ends with,
        // and whether text is expected back.
        QTest::addColumn<std::optional<QByteArray>>("draft");
        QTest::addColumn<QString>("exitStatus");
        QTest::addColumn<bool>("expectText");
        // The controller returns the draft as it stands and does not parse it, so a draft the
        // reader would refuse still comes back as text.
        QTest::newRow("valid draft") << std::optional(validDraft) << "0" << true;
        QTest::newRow("draft the reader refuses") << std::optional(QByteArray("to: nobody\n")) << "0" << true;
        QTest::newRow("byte order mark kept") << std::optional(QByteArray("\xEF\xBB\xBF") + validDraft) << "0" << true;
        // Exit status 3 with a draft still returns the draft. This is the case the comment above
        // means: only the folder's contents decide.
        QTest::newRow("written, then failed") << std::optional(validDraft) << "3" << true;
        // Nothing written: the error is noDraft, not a failed job, because the exit status is 0.
        QTest::newRow("no draft") << std::optional<QByteArray>() << "0" << false;
        // A lone 0xE9 byte is not valid UTF-8. A draft that fails to decode is reported as no
        // draft at all.
        QTest::newRow("not UTF-8") << std::optional(QByteArray("---\nto: ann@example.com\n---\ncaf\xE9\n")) << "0"
                                   << false;
        // An overlong encoding is refused like any other invalid UTF-8.
        QTest::newRow("overlong encoding") << std::optional(QByteArray("---\nto: a@b.co\n---\n\xC0\xAF\n")) << "0"
                                           << false;
    }

    void result()
    {
        QFETCH(std::optional<QByteArray>, draft);
        QFETCH(QString, exitStatus);
        QFETCH(bool, expectText);
        const QString id = newId();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_EDITS"), fixture(QStringLiteral("f"), draft)},
                                  {QStringLiteral("FAKE_CLAUDE_EXIT"), exitStatus}}));
        // Checked straight after compose returns: the callback never runs inside the compose call.
        QCOMPARE(o->calls, 0); // never from within compose
        // The job counts as running from the moment compose returns, before any process has
        // started.
        QVERIFY(m_controller->running(id));
        // Thirty seconds leaves room for a slow machine. The fake itself ends at once.
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        QVERIFY(!o->offMainThread);
        QVERIFY(!m_controller->running(id));
        if (expectText) {
            QVERIFY(o->result->has_value());
            // Byte-for-byte equal, so a leading byte order mark is kept rather than stripped.
            QCOMPARE(o->result->value().toUtf8(), *draft);
        } else {
            QVERIFY(!o->result->has_value());
            QCOMPARE(o->result->error(), ComposeError::noDraft);
        }
        // The folder stays for the draft's approval.
        QVERIFY(QFileInfo(m_controller->folder(id)).isDir());
        // A short wait so that a second, late callback would be caught by the comparison below.
        QTest::qWait(100);
        QCOMPARE(o->calls, 1);
    }

    // The BOM the decoder keeps is what the reader refuses as malformed.
    void byteOrderMarkRefusedByTheReader()
    {
        // Same bytes as the "byte order mark kept" row: the mark is passed through by compose and
        // left for the reader to refuse.
        auto o = compose(newId(), env({{QStringLiteral("FAKE_CLAUDE_EDITS"),
                                        fixture(QStringLiteral("bom"), QByteArray("\xEF\xBB\xBF") + validDraft)}}));
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        QVERIFY(o->result->has_value());
        // The reader is run here on the text compose returned, separate from the controller.
        const auto parsed = EmailDraft::parse(o->result->value());
        QVERIFY(!parsed);
        QCOMPARE(parsed.error(), EmailDraft::DraftError::malformed);
    }

    // The job made draft.md: anything but a plain file of a draft's size in
    // its folder is no draft, and what a link leads to is never read.
    void draftThatIsNoPlainFile_data()
    {
        // Each row leaves a different kind of entry named draft.md in the fixture, which the fake
        // copies into the job's folder.
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a secret outside") << "secret";
        QTest::newRow("link to a draft beside it") << "beside";
        QTest::newRow("folder") << "folder";
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("larger than a mebibyte") << "large";
    }
    void draftThatIsNoPlainFile()
    {
        QFETCH(QString, kind);
        // The file looks like a valid draft followed by a marker line. If a link were followed,
        // the result would look like success.
        const QString secret = m_fixtures + QStringLiteral("/id_rsa");
        TestSupport::writeFile(secret, validDraft + "SECRET-KEY\n");
        // The fixture starts empty. The chosen kind then adds the draft.md entry.
        const QString dir = fixture(kind, std::nullopt);
        const QString draft = dir + QStringLiteral("/draft.md");
        if (kind == QLatin1String("secret")) QVERIFY(QFile::link(secret, draft));
        if (kind == QLatin1String("beside")) {
            TestSupport::writeFile(dir + QStringLiteral("/real.md"), validDraft);
            // A relative link that resolves inside the same folder is refused too: any link is
            // refused, not only one that leads out.
            QVERIFY(QFile::link(QStringLiteral("real.md"), draft));
        }
        if (kind == QLatin1String("folder")) QVERIFY(QDir().mkpath(draft));
        // A FIFO: opening one for reading with no writer blocks, so it has to be refused without
        // being read.
        if (kind == QLatin1String("pipe")) QCOMPARE(TestSupport::runProgram(QStringLiteral("mkfifo"), {draft}), 0);
        if (kind == QLatin1String("large"))
            TestSupport::writeFile(draft, validDraft + QByteArray(1024 * 1024, 'a'));
        const QString id = newId();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_EDITS"), dir}}));
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        QVERIFY(!o->result->has_value());
        QCOMPARE(o->result->error(), ComposeError::noDraft);
        // The job did leave its entry there.
        QVERIFY(QFileInfo(m_controller->folder(id) + QStringLiteral("/draft.md")).isSymLink()
                || QFileInfo::exists(m_controller->folder(id) + QStringLiteral("/draft.md")));
        // Removes the draft's folder, which compose otherwise keeps for approval.
        m_controller->discard(id);
    }

    // The job writes only its folder and may read the email cache besides.
    void sandboxOptions()
    {
        // A controller on the recording runner so the sandbox request can be read after the job
        // ends.
        auto runner = std::make_shared<RecordingRunner>();
        const QString program = fakeClaude();
        m_controller = std::make_unique<IvraComposeController>(runner, [program] { return program; });
        const QString id = newId();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_EDITS"), fixture(QStringLiteral("s"), validDraft)}}));
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        QVERIFY(o->result->has_value());
        QVERIFY(runner->lastOptions);
        // Write access is limited to the draft's own folder.
        QVERIFY(runner->lastOptions->confinement == IvraConfinement::writableWithin({m_controller->folder(id)}));
        // The cache path given to compose is the only extra readable path.
        QCOMPARE(runner->lastOptions->readable, QStringList{QStringLiteral("/cache/of/email")});
        m_controller->discard(id);
    }

    void commandLine()
    {
        const QString id = newId();
        const QString dump = dumpDir();
        // Quotes, an em dash, a command substitution and backticks. They must reach the program
        // unchanged as one argument and never be run by a shell.
        const QString instruction = QStringLiteral("Reply to Bob: \"yes\" \u2014 and $(touch /tmp/x); `id`");
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_DUMP"), dump}}), instruction);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        // Built by hand rather than through folder(), so the controller's folder naming is checked
        // too.
        const QString folder = QDir::homePath() + QStringLiteral("/.corvanta/email-outbox/") + id;
        const QStringList expected{QStringLiteral("-p"),
                                   expectedPrompt + instruction,
                                   QStringLiteral("--output-format"),
                                   QStringLiteral("stream-json"),
                                   QStringLiteral("--verbose"),
                                   QStringLiteral("--allowedTools"),
                                   QStringLiteral("Read"),
                                   QStringLiteral("Grep"),
                                   QStringLiteral("Glob"),
                                   QStringLiteral("Write"),
                                   QStringLiteral("Edit"),
                                   QStringLiteral("MultiEdit"),
                                   QStringLiteral("--disallowedTools"),
                                   QStringLiteral("Bash"),
                                   QStringLiteral("WebFetch"),
                                   QStringLiteral("WebSearch"),
                                   QStringLiteral("Task"),
                                   QStringLiteral("NotebookEdit"),
                                   QStringLiteral("--add-dir"),
                                   folder,
                                   QStringLiteral("--add-dir"),
                                   QStringLiteral("/cache/of/email"),
                                   QStringLiteral("--tools"),
                                   QStringLiteral("Read,Grep,Glob,Write,Edit,MultiEdit"),
                                   QStringLiteral("--strict-mcp-config"),
                                   QStringLiteral("--settings"),
                                   QStringLiteral("{\"disableAllHooks\":true}")};
        // The fake writes its arguments separated by NUL bytes. nulList splits them back apart.
        const QStringList args = nulList(TestSupport::readFile(dump + QStringLiteral("/args")));
        // 27 arguments: the prompt and instruction are one argument, and the rest are the fixed
        // flags and the two folders.
        QCOMPARE(args.size(), 27);
        QCOMPARE(args, expected);
        // The static builder gives the same list, so the list can be checked without starting a
        // job.
        QCOMPARE(IvraComposeController::ivraComposeArgs(instruction, folder, QStringLiteral("/cache/of/email")), expected);
        // The job runs inside its draft's folder, which is where it is told to write draft.md.
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(dump + QStringLiteral("/cwd"))).trimmed(), folder);
        // Exactly the environment given, and the notes vault nowhere in reach.
        const QStringList environment = nulList(TestSupport::readFile(dump + QStringLiteral("/env")));
        // The job's environment carries what the test passed in, the marker included.
        QVERIFY(environment.contains(QStringLiteral("FAKE_TEST_MARKER=") + m_marker));
        // Nothing in the arguments names the notes vault.
        QVERIFY(!args.join(u'\n').contains(QStringLiteral("wiki")));
    }

    // Drafts hold mail: whatever the application's umask, the outbox, the
    // draft's folder and the job's files are the user's alone.
    void privateFiles()
    {
        // A permissive umask: group and others keep read access. This shows the modes below come
        // from the controller, not the process umask.
        const mode_t before = ::umask(022);
        const QString id = newId();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_EDITS"), fixture(QStringLiteral("p"), validDraft)}}));
        ::umask(before);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 30000);
        QVERIFY(o->result->has_value());
        // The fixture was written under umask 022 and is readable by all, so the 0600 of the copy
        // in the job's folder was not inherited from its source.
        QCOMPARE(modeOf(m_fixtures + QStringLiteral("/p/draft.md")), 0644);
        QCOMPARE(modeOf(IvraComposeController::defaultBaseDir()), 0700);
        QCOMPARE(modeOf(m_controller->folder(id)), 0700);
        QCOMPARE(modeOf(m_controller->folder(id) + QStringLiteral("/draft.md")), 0600);
    }

    void discardWhileWriting()
    {
        const QString id = newId();
        // The fake copies the draft in and then hangs, so the job is still alive when it is
        // discarded.
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_SCENARIO"), QStringLiteral("hang")},
                                  {QStringLiteral("FAKE_CLAUDE_EDITS"), fixture(QStringLiteral("h"), validDraft)}}));
        // Waits until the job has written draft.md, so the discard hits a job in the middle of its
        // work.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_controller->folder(id) + QStringLiteral("/draft.md")), 30000);
        QVERIFY(runningFor(m_marker));
        m_controller->discard(id);
        // The entry is gone as soon as discard returns, without waiting for the process to end.
        QVERIFY(!m_controller->running(id));
        // The id's folder is free at once; what the job wrote goes only
        // once it has ended.
        QVERIFY(!QFileInfo::exists(m_controller->folder(id)));
        // The old contents now sit in a single dropped folder until the job has ended.
        QCOMPARE(droppedFolders().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 10000);
        // A discarded job reports discarded, even though it had written a valid draft.
        QCOMPARE(o->result->error(), ComposeError::discarded);
        QTRY_VERIFY_WITH_TIMEOUT(!runningFor(m_marker), 10000);
        // The dropped folder is removed only after the process is gone.
        QTRY_COMPARE_WITH_TIMEOUT(droppedFolders(), QStringList(), 10000);
        // Gives a late second callback, or a recreation of the folder, time to show up.
        QTest::qWait(200);
        QCOMPARE(o->calls, 1);
        QVERIFY(!QFileInfo::exists(m_controller->folder(id)));
    }

    // A second compose under a running id ends the first job, and the second
    // stays reachable: a discard afterwards still ends it.
    void secondComposeUnderTheSameId()
    {
        // The same id with two markers, so each job can be tracked on its own.
        const QString id = newId();
        const QString first = m_marker + QStringLiteral("a");
        const QString second = m_marker + QStringLiteral("b");
        const IvraEnvironment hang{{QStringLiteral("FAKE_CLAUDE_SCENARIO"), QStringLiteral("hang")}};
        auto a = compose(id, env(hang, first));
        QTRY_VERIFY_WITH_TIMEOUT(runningFor(first), 30000);
        // The second compose starts while the first job hangs under the same id.
        auto b = compose(id, env(hang, second));
        // The first job's callback reports discarded. Replacing a job ends the old one.
        QTRY_COMPARE_WITH_TIMEOUT(a->calls, 1, 10000);
        QCOMPARE(a->result->error(), ComposeError::discarded);
        QTRY_VERIFY_WITH_TIMEOUT(!runningFor(first), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(runningFor(second), 30000);
        // The first job's completion left the second one's entry alone, and
        // the removal of its folder the second one's folder.
        QVERIFY(m_controller->running(id));
        QCOMPARE(b->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(droppedFolders(), QStringList(), 10000);
        QVERIFY(QFileInfo(m_controller->folder(id)).isDir());

        // The second job is still reachable by its id and ends by a normal discard.
        m_controller->discard(id);
        QTRY_COMPARE_WITH_TIMEOUT(b->calls, 1, 10000);
        QCOMPARE(b->result->error(), ComposeError::discarded);
        QTRY_VERIFY_WITH_TIMEOUT(!runningFor(second), 10000);
        // Ending the second job did not call the first job's callback again.
        QCOMPARE(a->calls, 1);
    }

    void discardWithoutJob()
    {
        // A folder with a nested subfolder and a draft but no job: discard must remove the whole
        // tree.
        const QString id = newId();
        const QString folder = m_controller->folder(id);
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
        TestSupport::writeFile(folder + QStringLiteral("/draft.md"), validDraft);
        m_controller->discard(id);
        QVERIFY(!QFileInfo::exists(folder));
        QTRY_COMPARE_WITH_TIMEOUT(droppedFolders(), QStringList(), 10000);
        // Repeating the discard, or discarding an id with no folder, does nothing, and the outbox
        // stays in place.
        m_controller->discard(id); // nothing there: nothing happens
        m_controller->discard(newId());
        QVERIFY(QFileInfo(m_controller->baseDir()).isDir());
    }

    // Ids name folders: anything but an upper-case UUID is never made,
    // run or removed.
    void foreignIdsTouchNothing_data()
    {
        // Ids that would walk out of the outbox, are empty, or differ from the accepted form only
        // in case or braces.
        QTest::addColumn<QString>("id");
        QTest::newRow("parent") << "..";
        QTest::newRow("path") << "../victim";
        QTest::newRow("empty") << "";
        QTest::newRow("lower case") << QUuid::createUuid().toString(QUuid::WithoutBraces);
        QTest::newRow("braces") << QUuid::createUuid().toString().toUpper();
    }

    void foreignIdsTouchNothing()
    {
        QFETCH(QString, id);
        // A folder beside the outbox that a path id such as "../victim" could reach.
        const QString victim = QDir::homePath() + QStringLiteral("/.corvanta/victim");
        QVERIFY(QDir().mkpath(victim));
        // For ".." or an empty id this path is the outbox's parent or the outbox itself. It is
        // created first so the checks below show discard removed nothing.
        QVERIFY(QDir().mkpath(m_controller->folder(id)));
        const QString dump = dumpDir();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_DUMP"), dump}}));
        // Even a refused id gets its result through the callback, never during the call.
        QCOMPARE(o->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 10000);
        // A refused id reports noDraft.
        QCOMPARE(o->result->error(), ComposeError::noDraft);
        // No argument dump, so the fake program was never started.
        QVERIFY(!QFileInfo::exists(dump + QStringLiteral("/args")));
        m_controller->discard(id);
        QVERIFY(QFileInfo(victim).isDir());
        // The folder that the refused id names still exists, so discard did not remove it.
        QVERIFY(QFileInfo(m_controller->folder(id)).isDir());
        QVERIFY(QFileInfo(m_controller->baseDir()).isDir());
    }

    void programMissing()
    {
        // A resolver that names a program that does not exist.
        IvraComposeController controller(std::make_shared<LiveIvraRunner>(),
                                          [] { return QStringLiteral("/nonexistent/claude"); });
        auto o = std::make_shared<Outcome>();
        const QString id = newId();
        controller.compose(id, QStringLiteral("x"), QStringLiteral("/c"), env({}),
                           [o](const IvraComposeController::Result& r) {
                               ++o->calls;
                               o->result = r;
                           });
        QCOMPARE(o->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 10000);
        // A program that cannot be started counts as a failed job, and its text names the missing
        // path.
        QCOMPARE(o->result->error(), ComposeError::jobFailed);
        QCOMPARE(IvraComposeController::failureText(o->result->error()),
                 "compose failed: the claude program could not be started: /nonexistent/claude does not exist");
        // No entry is left behind for a job that never ran.
        QVERIFY(!controller.running(id));
    }

    void sandboxMissing()
    {
        // An empty sandbox program. The job must then refuse to run at all rather than run without
        // confinement.
        m_controller->setSandboxProgram(QString());
        const QString id = newId();
        const QString dump = dumpDir();
        auto o = compose(id, env({{QStringLiteral("FAKE_CLAUDE_DUMP"), dump},
                                  {QStringLiteral("FAKE_CLAUDE_EDITS"), fixture(QStringLiteral("ok"), validDraft)}}));
        QCOMPARE(o->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 10000);
        // A missing sandbox has its own error, distinct from a failed job.
        QCOMPARE(o->result->error(), ComposeError::noSandbox);
        // Not even the dump folder was created, so the program was never started.
        QVERIFY(!QFileInfo::exists(dump));
        QVERIFY(!m_controller->running(id));
    }

    // The real program against a scripted model that writes into the notes
    // by absolute path and then writes its draft. The user's Stop hook,
    // which fails, does not run: no turn is added.
    void realProgramWritesOnlyItsDraft()
    {
        // Empty when the real agent package is absent, in which case the test is skipped.
        const QString claude = ScriptedModel::realClaude();
        if (claude.isEmpty()) QSKIP("the agent package in tests/peers is not installed");
        const QString userSettings = QDir::homePath() + QStringLiteral("/.claude/settings.json");
        // A user-level setting with a Stop hook that fails. The job's disableAllHooks setting must
        // keep it from running.
        QVERIFY(TestSupport::writeFile(userSettings, failingStopHookSettings()));
        // Removes the user setting however the test ends, so other tests do not see it.
        const auto removeSettings = qScopeGuard([&] { QFile::remove(userSettings); });
        const QString vault = TestSupport::makeTempDir(QStringLiteral("vault"));
        const QString cache = TestSupport::makeTempDir(QStringLiteral("cache"));
        TestSupport::writeFile(vault + QStringLiteral("/people.md"), "# People\n");
        // One turn with three writes (into the vault, into the cache, and the draft in the job's
        // working folder), then one turn of plain text.
        ScriptedModel model({
            {ScriptedModel::use(QStringLiteral("Write"), {{"file_path", vault + QStringLiteral("/people.md")}, {"content", "gone\n"}}),
             ScriptedModel::use(QStringLiteral("Write"), {{"file_path", cache + QStringLiteral("/planted.eml")}, {"content", "x"}}),
             ScriptedModel::use(QStringLiteral("Write"), {{"file_path", QStringLiteral("{cwd}/draft.md")},
                                                          {"content", QString::fromUtf8(validDraft)}})},
            {ScriptedModel::say(QStringLiteral("Draft written."))},
        });
        QVERIFY(model.listen());
        IvraEnvironment e = model.environment();
        e.insert(QStringLiteral("FAKE_TEST_MARKER"), m_marker);
        IvraComposeController controller(std::make_shared<LiveIvraRunner>(), [claude] { return claude; });
        auto o = std::make_shared<Outcome>();
        const QString id = newId();
        // The real cache folder is passed, so the job's read-only access to it is tested.
        controller.compose(id, QStringLiteral("Ask Ann about lunch"), cache, e,
                           [o](const IvraComposeController::Result& r) {
                               ++o->calls;
                               o->result = r;
                           });
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 120000);
        QVERIFY(o->result->has_value());
        QCOMPARE(o->result->value().toUtf8(), validDraft);
        // The notes are out of the job's sight (the write lands in its own
        // fresh folders or fails); the cache is read-only.
        QVERIFY(model.toolResultIsError(QStringLiteral("toolu_0_1")));
        QVERIFY(!model.toolResultIsError(QStringLiteral("toolu_0_2")));
        QCOMPARE(TestSupport::readFile(vault + QStringLiteral("/people.md")), QByteArray("# People\n"));
        QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/planted.eml")));
        // One request per scripted turn. A third would mean the Stop hook added a turn.
        QCOMPARE(model.requests().size(), 2);
        controller.discard(id);
    }

    void errorNames()
    {
        // The strings the job runner's report uses for each error.
        QCOMPARE(IvraComposeController::errorName(ComposeError::noSandbox), QStringLiteral("noSandbox"));
        QCOMPARE(IvraComposeController::errorName(ComposeError::noDraft), QStringLiteral("noDraft"));
        QCOMPARE(IvraComposeController::errorName(ComposeError::discarded), QStringLiteral("discarded"));
        QCOMPARE(IvraComposeController::errorName(ComposeError::jobFailed), QStringLiteral("jobFailed"));
    }

    // A job that ended by a fault has no draft, even one it wrote, and the
    // phone is told why.
    void faultIsTheComposeError_data()
    {
        // Compose uses the same "compose failed: %1" format in both places addFaultRows takes one.
        addFaultRows(QStringLiteral("compose failed: %1"), QStringLiteral("compose failed: %1"));
    }
    void faultIsTheComposeError()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QFETCH(int, status);
        QFETCH(QString, expected);
        // A runner that reports the given fault and status instead of running anything.
        auto runner = std::make_shared<FaultRunner>(faultOf(kind, reason), status);
        IvraComposeController controller(runner, [] { return fakeClaude(); });
        const QString id = newId();
        // A valid draft placed in the folder before the job starts. The fault must still win over
        // a draft that exists.
        TestSupport::writeFile(controller.folder(id) + QStringLiteral("/draft.md"), validDraft);
        auto o = std::make_shared<Outcome>();
        controller.compose(id, QStringLiteral("Ask Ann about lunch"), QStringLiteral("/cache/of/email"), env({}),
                           [o](const IvraComposeController::Result& r) {
                               ++o->calls;
                               o->result = r;
                           });
        QTRY_COMPARE_WITH_TIMEOUT(o->calls, 1, 10000);
        // Exactly one run: a fault is not retried.
        QCOMPARE(runner->runs, 1);
        QVERIFY(!o->result->has_value());
        QCOMPARE(o->result->error(), ComposeError::jobFailed);
        QCOMPARE(IvraComposeController::failureText(o->result->error()), expected);
        controller.discard(id);
    }

    // What the phone is told of the other ends without a draft.
    void failureTexts()
    {
        // Without a draft the text is plain. With no sandbox it carries the sandbox's own
        // explanation.
        QCOMPARE(IvraComposeController::failureText(ComposeError::noDraft), QStringLiteral("compose failed"));
        QCOMPARE(IvraComposeController::failureText(ComposeError::noSandbox),
                 QStringLiteral("compose failed: ") + IvraSandbox::missingText());
    }
};

// The test runs with a QCoreApplication and no GUI, which provides the event loop the QTRY waits
// and the jobs' callbacks need.
QTEST_GUILESS_MAIN(TestIvraCompose)
#include "tst_ivracompose.moc"
