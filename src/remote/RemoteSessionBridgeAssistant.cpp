#include "remote/RemoteSessionBridge.h"

#include "agents/ClaudeCLI.h"
#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/EmailReader.h"
#include "assistant/ivra/IvraVault.h"
#include "assistant/ivra/IvraVaultPath.h"
#include "assistant/mail/LiveIMAPTransport.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "assistant/mail/LiveSMTPTransport.h"
#include "assistant/mail/MailFailure.h"
#include "assistant/control/MacControlMCPServer.h"
#include "assistant/mail/SMTPSender.h"
#include "platform/Paths.h"
#include "platform/ShellEnvironment.h"
#include "platform/UserDefaults.h"
#include "platform/WhenFinished.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QTimer>
#include <QtConcurrent>

#include <cstdlib>

// The assistant's half of the bridge: questions, the vault's inbox and
// ingests, email drafts and sending, and desktop control.

namespace {

const QString kImapHost = QStringLiteral("imap.gmail.com");
const QString kSmtpHost = QStringLiteral("smtp.gmail.com");
constexpr int kImapPort = 993;
constexpr int kSmtpPort = 465;
constexpr std::chrono::seconds kQuestionTimeout{90};
constexpr std::chrono::seconds kIngestTimeout{180};

const QString kEmailDisabled = QStringLiteral("email disabled");
const QString kInvalidPath = QStringLiteral("invalid path");

// The shared child environment without what would make the job think it runs
// inside another claude session or bill another account.
QProcessEnvironment ivraProcessEnvironment()
{
    QProcessEnvironment env = ShellEnvironment::enriched();
    for (const char* name : {"CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_ENTRYPOINT",
                             "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
        env.remove(QString::fromLatin1(name));
    return env;
}

IvraEnvironment ivraEnv()
{
    const QProcessEnvironment env = ivraProcessEnvironment();
    IvraEnvironment out;
    for (const QString& key : env.keys()) out.insert(key, env.value(key));
    return out;
}

QString resolveClaude() { return ClaudeCLI::resolvePath(ivraProcessEnvironment()); }

QString draftKey(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

bool vaultExists(const QString& vault) { return QFileInfo::exists(vault); }

// A file the phone may attach: an existing file whose resolved path lies
// below the uploads folder or the vault's inbox; that resolved path.
std::optional<QString> checkedAttachment(const QString& path, const QString& vault)
{
    if (!path.startsWith(u'/')) return std::nullopt;
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) return std::nullopt;
    for (const QString& root : {Paths::corvantaHome() + QStringLiteral("/uploads"), vault + QStringLiteral("/raw")}) {
        const QString base = QFileInfo(root).canonicalFilePath();
        if (!base.isEmpty() && resolved.startsWith(base + u'/')) return resolved;
    }
    return std::nullopt;
}

// "Thu, 05 Mar 2026 14:07:09 +0100": English names whatever the locale, and
// the offset in digits (Qt's zone pattern writes a name).
QString messageDate(const QDateTime& now)
{
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString zone = QString(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")) + zone;
}

bool hasLineBreak(const QString& text) { return text.contains(u'\r') || text.contains(u'\n'); }

} // namespace

// The address and password the next mailbox reading logs in with, taken on
// the main thread before the reading starts on a worker.
struct RemoteSessionBridge::MailLogin {
    QMutex lock;
    QString address;
    QString password;
};

void RemoteSessionBridge::later(std::function<void()> fn)
{
    QTimer::singleShot(0, m_assistantContext.get(), std::move(fn));
}

IvraQueryController& RemoteSessionBridge::ivra()
{
    if (!m_ivraRunner) m_ivraRunner = std::make_shared<LiveIvraRunner>();
    if (!m_ivra) m_ivra = std::make_unique<IvraQueryController>(m_ivraRunner, resolveClaude, ivraEnv(), kQuestionTimeout);
    return *m_ivra;
}

IvraIngestController& RemoteSessionBridge::ingestController()
{
    if (!m_ivraRunner) m_ivraRunner = std::make_shared<LiveIvraRunner>();
    if (!m_ingestController)
        m_ingestController = std::make_unique<IvraIngestController>(m_ivraRunner, resolveClaude, ivraEnv(),
                                                                    GitRunner::live(), kIngestTimeout);
    return *m_ingestController;
}

void RemoteSessionBridge::pruneIngestLeftovers()
{
    later([this] {
        const QString vault = ivraVaultPath();
        if (QFileInfo::exists(vault + QStringLiteral("/.git"))) ingestController().pruneLeftovers(vault);
    });
}

EmailCredentials& RemoteSessionBridge::emailCreds()
{
    if (!m_emailCreds) {
        m_emailCreds = m_assistantParts.emailCreds ? std::move(m_assistantParts.emailCreds)
                                                   : std::make_unique<EmailCredentials>();
    }
    return *m_emailCreds;
}

IvraComposeController& RemoteSessionBridge::compose()
{
    if (!m_compose) {
        if (m_assistantParts.compose) {
            m_compose = std::move(m_assistantParts.compose);
        } else {
            if (!m_ivraRunner) m_ivraRunner = std::make_shared<LiveIvraRunner>();
            m_compose = std::make_unique<IvraComposeController>(m_ivraRunner, resolveClaude);
        }
    }
    return *m_compose;
}

EmailCache& RemoteSessionBridge::emailCache()
{
    if (!m_emailCache) {
        m_mailLogin = std::make_shared<MailLogin>();
        auto imap = m_assistantParts.imapTransport;
        if (!imap) imap = [] { return std::make_unique<LiveIMAPTransport>(kImapHost, kImapPort); };
        auto fetch = [login = m_mailLogin, imap]() -> std::expected<QList<EmailRecord>, EmailReaderError> {
            QString address, password;
            {
                QMutexLocker locked(&login->lock);
                address = login->address;
                password = login->password;
            }
            if (address.isEmpty() || password.isEmpty()) return QList<EmailRecord>{};
            const std::unique_ptr<IMAPTransport> transport = imap();
            return EmailReader(*transport, address, password).fetchRecent();
        };
        m_emailCache = std::make_shared<EmailCache>(EmailCache::defaultDirectory(), EmailCache::defaultTTL,
                                                    m_assistantParts.emailClock, std::move(fetch));
    }
    return *m_emailCache;
}

IvraControlController& RemoteSessionBridge::controlController()
{
    if (!m_ivraRunner) m_ivraRunner = std::make_shared<LiveIvraRunner>();
    if (!m_controlController) {
        m_controlController = std::make_unique<IvraControlController>(m_ivraRunner, &MacControlMCPServer::shared(),
                                                                      resolveClaude, ivraEnv());
        m_controlController->setPort(m_assistantParts.controlPort);
    }
    return *m_controlController;
}

std::optional<QString> RemoteSessionBridge::storedPassword()
{
    const TokenStore::ReadResult read = emailCreds().passwordStore().read();
    if (!read || !*read || (*read)->isEmpty()) return std::nullopt;
    return **read;
}

void RemoteSessionBridge::tidyOutbox()
{
    IvraComposeController::removeStaleDrafts(m_assistantParts.compose ? m_assistantParts.compose->baseDir()
                                                                       : IvraComposeController::defaultBaseDir());
    // Switching email off (removing the password switches it off too) takes
    // the drafts with it: they hold whole messages.
    UserDefaults* defaults =
        m_assistantParts.emailCreds ? &m_assistantParts.emailCreds->defaults() : &UserDefaults::standard();
    const QString key = QString::fromLatin1(EmailCredentials::enabledKey);
    QObject::connect(defaults, &UserDefaults::changed, m_assistantContext.get(), [this, defaults, key](const QString& k) {
        if (k == key && !defaults->boolValue(key)) compose().discardAll();
    });
}

bool RemoteSessionBridge::emailEnabled()
{
    // The settings pane keeps the address as typed; a stray space would fail
    // every login.
    EmailCredentials& creds = emailCreds();
    return creds.enabled() && !creds.address().trimmed().isEmpty() && storedPassword().has_value();
}

void RemoteSessionBridge::query(const QUuid&, const QString& text, const std::optional<QString>& attachmentPath,
                                std::function<void(const QString&)> onChunk, std::function<void(QueryOutcome)> onDone)
{
    const quint64 generation = ++m_questionGeneration;
    const auto refuse = [this, onDone](const QString& error) {
        later([onDone, error] { onDone(QueryOutcome{false, {}, error, std::nullopt}); });
    };
    const QString vault = ivraVaultPath();
    if (!vaultExists(vault)) return refuse(QStringLiteral("wiki vault not found"));
    std::optional<QString> attachment;
    if (attachmentPath) {
        attachment = checkedAttachment(*attachmentPath, vault);
        if (!attachment) return refuse(kInvalidPath);
    }
    auto ask = [this, text, vault, attachment, onChunk, onDone](const std::optional<QString>& emailDir) {
        ivra().query(text, vault, attachment, emailDir, onChunk,
                     [onDone](bool ok, const QStringList& citations, const std::optional<QString>& error,
                              const std::optional<QString>& reaction) {
                         onDone(QueryOutcome{ok, citations, error, reaction});
                     });
    };
    if (!emailEnabled()) return ask(std::nullopt);
    EmailCache& cache = emailCache();
    const QString address = emailCreds().address().trimmed();
    const QString password = storedPassword().value_or(QString());
    // Mail read with another login is not this login's mail.
    const QByteArray source = EmailCache::sourceKey(address, password);
    if (!cache.isStale(source)) return ask(cache.dir());
    {
        QMutexLocker locked(&m_mailLogin->lock);
        m_mailLogin->address = address;
        m_mailLogin->password = password;
    }
    // The question goes ahead with whatever the folder holds when the
    // mailbox cannot be read.
    whenFinished(QtConcurrent::run([cache = m_emailCache, source] { return cache->refresh(source); }),
                 m_assistantContext.get(),
                 [this, generation, ask, onDone, dir = cache.dir()](
                     FutureOutcome<std::expected<void, EmailCacheError>> refreshed) {
                     if (!refreshed) {
                         qWarning().noquote() << "Ivra email refresh failed: worker ended without a result";
                     } else if (!*refreshed) {
                         const EmailCacheError& e = refreshed->error();
                         qWarning().noquote() << QStringLiteral("Ivra email refresh failed: ") + e.description();
                         EmailRefreshStatus::shared().failed(
                             e.kind == EmailCacheError::Kind::fetch
                                 ? MailFailure::forReading(e.fetchError)
                                 : MailFailure::text(QStringLiteral("The mail could not be saved"), e.message));
                     } else {
                         EmailRefreshStatus::shared().clear();
                     }
                     // Cancelled, or replaced by a later question, while the mail came in.
                     if (generation != m_questionGeneration) {
                         onDone(QueryOutcome{false, {}, QStringLiteral("cancelled"), std::nullopt});
                         return;
                     }
                     ask(dir);
                 });
}

void RemoteSessionBridge::cancelQuery()
{
    ++m_questionGeneration;
    if (m_ivra) m_ivra->cancel();
}

void RemoteSessionBridge::react(const QString& emoji, const QString& question)
{
    // Never creates the vault: questions would then run in an empty folder.
    const QString vault = ivraVaultPath();
    if (!vaultExists(vault)) return;
    appendIvraFeedback(vault, emoji, question, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
}

QList<InboxItemDTO> RemoteSessionBridge::listInbox()
{
    QList<InboxItemDTO> out;
    for (const InboxItem& item : WikiInboxReader::list(ivraVaultPath() + QStringLiteral("/raw")))
        out.append(InboxItemDTO{item.id, item.name, item.size, item.mtime});
    return out;
}

void RemoteSessionBridge::ingest(const QString& captureId, const std::optional<QString>& note,
                                 std::function<void(ServerFrame::IngestProposal)> onDone)
{
    ingestController().propose(captureId, note, ivraVaultPath(), [onDone](const IngestProposal& p) {
        QList<IngestFileDiffDTO> files;
        for (const IngestFileDiff& f : p.files) files.append(IngestFileDiffDTO{f.path, f.status, f.diff});
        onDone(ServerFrame::IngestProposal{p.id, p.summary, files, p.ok, p.error});
    });
}

void RemoteSessionBridge::approveIngest(const QString& id, std::function<void(ServerFrame::IngestApplied)> onDone)
{
    ingestController().approve(id, [onDone, id](bool ok, const std::optional<QString>& error) {
        onDone(ServerFrame::IngestApplied{id, ok, error});
    });
}

void RemoteSessionBridge::rejectIngest(const QString& id) { ingestController().reject(id); }

void RemoteSessionBridge::composeEmail(const QUuid& id, const QString& instruction, SendFrame send)
{
    if (!emailEnabled()) {
        later([send, id] { send(ServerFrame::EmailSendResult{id, false, kEmailDisabled}); });
        return;
    }
    // The cache is not refreshed here: a question refreshes it.
    const QString cacheDir = emailCache().dir();
    compose().compose(draftKey(id), instruction, cacheDir, ivraEnv(),
                      [send, id](const IvraComposeController::Result& result) {
                          if (!result) {
                              // A discarded draft was answered by its discard.
                              if (result.error() == IvraComposeController::ComposeError::discarded) return;
                              send(ServerFrame::EmailSendResult{id, false,
                                                                IvraComposeController::failureText(result.error())});
                              return;
                          }
                          const auto draft = EmailDraft::parse(*result);
                          if (!draft) {
                              send(ServerFrame::EmailSendResult{
                                  id, false, QStringLiteral("invalid draft: ") + EmailDraft::errorName(draft.error())});
                              return;
                          }
                          send(ServerFrame::EmailDraftReady{id, draft->to.join(QStringLiteral(", ")),
                                                            draft->cc.join(QStringLiteral(", ")), draft->subject,
                                                            draft->body});
                      });
}

void RemoteSessionBridge::approveEmailSend(const QUuid& id, const QString& to, const QString& cc,
                                           const QString& subject, const QString& body, SendFrame send)
{
    const auto answer = [this, send, id](bool ok, std::optional<QString> error) {
        later([send, id, ok, error] { send(ServerFrame::EmailSendResult{id, ok, error}); });
    };
    const std::optional<QString> password = storedPassword();
    if (!emailEnabled() || !password) return answer(false, kEmailDisabled);
    // A line break in an edited field would add front-matter lines of its
    // own: other recipients, or the body moved into the headers.
    if (hasLineBreak(to) || hasLineBreak(cc) || hasLineBreak(subject))
        return answer(false, QStringLiteral("invalid: ")
                                 + EmailDraft::errorName(EmailDraft::DraftError::headerInjection));

    // Of the draft on disk only the reply reference counts: the phone may
    // have edited everything else.
    const QString key = draftKey(id);
    std::optional<QString> inReplyTo;
    if (const auto raw = compose().draftText(key)) inReplyTo = EmailDraft::inReplyToFromRawDraft(*raw);
    QString text = QStringLiteral("---\nto: ") + to + QStringLiteral("\ncc: ") + cc + QStringLiteral("\nsubject: ")
        + subject + u'\n';
    if (inReplyTo && !inReplyTo->isEmpty()) text += QStringLiteral("in_reply_to: ") + *inReplyTo + u'\n';
    text += QStringLiteral("---\n") + body;
    const auto draft = EmailDraft::parse(text);
    if (!draft) return answer(false, QStringLiteral("invalid: ") + EmailDraft::errorName(draft.error()));

    const QString from = emailCreds().address().trimmed();
    const QString date = messageDate(QDateTime::currentDateTime());
    auto factory = m_assistantParts.smtpTransport;
    std::shared_ptr<SMTPTransport> transport =
        factory ? std::shared_ptr<SMTPTransport>(factory())
                : std::shared_ptr<SMTPTransport>(std::make_unique<LiveSMTPTransport>(kSmtpHost, kSmtpPort));
    auto sending = QtConcurrent::run([transport, message = *draft, from, password = *password, date] {
        auto sent = SMTPSender(*transport).send(message, from, password, date);
        transport->close();
        return sent;
    });
    whenFinished(std::move(sending), m_assistantContext.get(),
                 [this, key, answer](FutureOutcome<std::expected<void, SMTPError>> sent) {
                     if (sent && *sent) {
                         compose().discard(key);
                         answer(true, std::nullopt);
                         return;
                     }
                     // The draft stays, with its reply reference, for another try.
                     answer(false, MailFailure::forSending(sent ? sent->error() : SMTPError::noReply()));
                 });
}

void RemoteSessionBridge::discardEmailDraft(const QUuid& id) { compose().discard(draftKey(id)); }

void RemoteSessionBridge::control(const QUuid& id, const QString& instruction, SendFrame send)
{
    // The agent drives the keyboard and mouse: it reads the vault, never mail.
    const QString vault = ivraVaultPath();
    const std::optional<QString> vaultPath = vaultExists(vault) ? std::optional<QString>(vault) : std::nullopt;
    controlController().start(
        id, instruction, vaultPath, std::nullopt, ivraEnv(),
        [send, id](const QByteArray& png) {
            send(ServerFrame::ControlScreenshot{id, QString::fromLatin1(png.toBase64())});
        },
        [send, id](const QString& line) { send(ServerFrame::ControlAction{id, line}); },
        [send, id](bool ok, const std::optional<QString>& error) { send(ServerFrame::ControlDone{id, ok, error}); });
}

void RemoteSessionBridge::stopControl(const QUuid& id)
{
    if (m_controlController) m_controlController->stop(id);
}
