// The MCP servers window: the two texts and their reading back, adding,
// editing with write-through, selecting without writing, deleting, and a
// picture of it in both appearances.

#include "ShellTestSupport.h"

#include "agents/MCPServerStore.h"
#include "browser/MCPServerText.h"
#include "browser/MCPSettingsView.h"
#include "widgets/ShellTheme.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

using namespace ShellTestSupport;

using Env = QMap<QString, QString>;
// The alias keeps the comma of QMap<QString, QString> out of the macro's argument list.
// Registering the type lets environment_data add an Env column and QFETCH read it back.
Q_DECLARE_METATYPE(Env)

class TestMCPSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Rebuilt by init for every test on a new temporary path, so each test starts with no servers
    // and no file.
    std::unique_ptr<MCPServerStore> m_store;

    // Reads the bytes on disk, not the in-memory list, so comparing two snapshots shows whether an
    // action wrote the file.
    QByteArray fileBytes() const { return TestSupport::readFile(m_store->storePath()); }

    // Every entry gets the same command and the two arguments -y and pkg, which the editor later
    // shows one per line as "-y\npkg".
    static MCPServerEntry entry(const QString& name, Env env = {}, bool enabled = true)
    {
        MCPServerEntry e;
        e.name = name;
        e.command = QStringLiteral("npx");
        e.args = {QStringLiteral("-y"), QStringLiteral("pkg")};
        e.env = std::move(env);
        e.enabled = enabled;
        return e;
    }

    // Finds the list row by the UUID each item keeps under Qt::UserRole rather than by position.
    // Gives -1 when no item carries that id.
    static int row(MCPSettingsView& view, const QUuid& id)
    {
        for (int i = 0; i < view.list()->count(); ++i)
            if (view.list()->item(i)->data(Qt::UserRole).toUuid() == id)
                return i;
        return -1;
    }

private slots:
    void init()
    {
        installFreshSettings(m_defaults, m_appearance);
        // Each test gets its own folder, so no file from an earlier test is read back.
        m_store = std::make_unique<MCPServerStore>(TestSupport::makeTempDir(QStringLiteral("mcp")) + QStringLiteral("/mcp.json"));
    }

    void cleanup()
    {
        // The store is released before the shared settings objects it was created alongside are
        // cleared.
        m_store.reset();
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("args");
        // Each line is trimmed and blank lines are dropped, but spaces inside a line stay, so
        // "serve --port 3000" remains one argument.
        QTest::newRow("trimmed, empty lines dropped, inner spaces kept")
            << QStringLiteral("  -y \n\nmy-server  \nserve --port 3000")
            << QStringList{"-y", "my-server", "serve --port 3000"};
        QTest::newRow("empty") << QString() << QStringList();
        // Trimming reaches beyond ASCII: the tab and no-break space around --a are removed, and so
        // is the em space before b.
        QTest::newRow("tabs and a no-break space trimmed")
            << QStringLiteral("\t--a\u00a0\n \u2003b") << QStringList{"--a", "b"};
        // Only \n splits lines, so "x\r\n" gives "x\r" plus an empty final line, which is dropped.
        QTest::newRow("a carriage return is not trimmed") << QStringLiteral("x\r\n") << QStringList{"x\r"};
    }

    void arguments()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, args);
        QCOMPARE(MCPServerText::parseArguments(text), args);
        // Shown and read back unchanged.
        QCOMPARE(MCPServerText::parseArguments(MCPServerText::argumentsText(args)), args);
    }

    void environment_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Env>("env");
        // Traced line by line: A appears twice and the later A=9 wins. B's key and value are
        // trimmed. C has no '=' and is dropped. =D=4 is read as D=4. E==5 splits at its first '=',
        // so the value keeps "=5". F= and "G= " both give an empty value.
        QTest::newRow("the edge-case list")
            << QStringLiteral("A=1\n B = two words \n\nC\n=D=4\nE==5\nF=\nG= \nA=9")
            << Env{{"A", "9"}, {"B", "two words"}, {"D", "4"}, {"E", "=5"}, {"F", ""}, {"G", ""}};
        // Lines whose key is empty after trimming add nothing, so all three lines yield an empty
        // map.
        QTest::newRow("empty key ignored") << QStringLiteral(" =x\n==\n=") << Env{};
        QTest::newRow("url value keeps its =") << QStringLiteral("URL=http://x/?a=b") << Env{{"URL", "http://x/?a=b"}};
    }

    void environment()
    {
        QFETCH(QString, text);
        QFETCH(Env, env);
        QCOMPARE(MCPServerText::parseEnvironment(text), env);
        // Rendering the parsed map and parsing it again must give the same map, so a shown
        // environment can be saved back unchanged.
        QCOMPARE(MCPServerText::parseEnvironment(MCPServerText::environmentText(env)), env);
    }

    void environmentText_data()
    {
        QTest::addColumn<Env>("env");
        QTest::addColumn<QString>("text");
        // Keys are listed in ascending order, whatever order the map was built in.
        QTest::newRow("sorted") << Env{{"Z", "1"}, {"A", "2"}} << QStringLiteral("A=2\nZ=1");
        // The order is by code point, not case-folded: 'B' (U+0042) comes before 'b' (U+0062).
        QTest::newRow("upper before lower") << Env{{"b", "1"}, {"B", "2"}} << QStringLiteral("B=2\nb=1");
        QTest::newRow("empty value shows as KEY=") << Env{{"F", ""}} << QStringLiteral("F=");
        // U+FF21 (a BMP letter) sorts before U+1F600 by code point, though
        // its UTF-16 unit is the larger.
        QTest::newRow("by code point, not by UTF-16 unit")
            << Env{{QString::fromUtf8("\xF0\x9F\x98\x80"), "1"}, {QString::fromUtf8("\xEF\xBC\xA1"), "2"}}
            << QString::fromUtf8("\xEF\xBC\xA1=2\n\xF0\x9F\x98\x80=1");
        // An empty map renders as an empty string.
        QTest::newRow("none") << Env{} << QString();
    }

    void environmentText()
    {
        QFETCH(Env, env);
        QFETCH(QString, text);
        QCOMPARE(MCPServerText::environmentText(env), text);
    }

    // Follows one view through its whole life. The steps depend on each other: the second server
    // is appended after the first, and later checks reach it as servers()[1] and item(1) by that
    // order.
    void addEditSelectDelete()
    {
        MCPSettingsView view(*m_store);
        view.resize(720, 460);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!view.showsEditor());
        QCOMPARE(view.placeholder()->text(), QStringLiteral("Select or add a server"));
        QCOMPARE(view.list()->count(), 0);

        // "+": appended, enabled, selected, already in the file.
        view.addButton()->click();
        // Adding writes at once: the store holds one server before any field is touched.
        QCOMPARE(m_store->servers().size(), 1);
        const MCPServerEntry added = m_store->servers().first();
        QCOMPARE(added.name, QStringLiteral("new-server"));
        QVERIFY(added.enabled);
        QVERIFY(added.command.isEmpty() && added.args.isEmpty() && added.env.isEmpty());
        QCOMPARE(view.selection(), std::optional<QUuid>(added.id));
        QVERIFY(view.showsEditor());
        QCOMPARE(view.list()->currentRow(), 0);
        QCOMPARE(view.list()->item(0)->text(), QStringLiteral("new-server"));
        QVERIFY(view.editor()->enabledToggle()->isChecked());
        QCOMPARE(view.editor()->nameField()->text(), QStringLiteral("new-server"));
        QVERIFY(view.editor()->commandField()->text().isEmpty());
        QVERIFY(view.editor()->argumentsEditor()->toPlainText().isEmpty());
        QVERIFY(view.editor()->environmentEditor()->toPlainText().isEmpty());
        QVERIFY(fileBytes().contains("new-server"));

        // Typing writes through, keystroke by keystroke; the texts keep what was typed.
        view.editor()->commandField()->setFocus();
        QTest::keyClicks(view.editor()->commandField(), QStringLiteral("uvx"));
        QCOMPARE(m_store->servers().first().command, QStringLiteral("uvx"));
        // The store gets the parsed list, while the editor keeps the raw text with its blank line
        // and spaces; the text is not rewritten from the parsed value.
        view.editor()->argumentsEditor()->setPlainText(QStringLiteral("  -y \n\nmy-server  \nserve --port 3000"));
        QCOMPARE(m_store->servers().first().args, (QStringList{"-y", "my-server", "serve --port 3000"}));
        QCOMPARE(view.editor()->argumentsEditor()->toPlainText(), QStringLiteral("  -y \n\nmy-server  \nserve --port 3000"));
        view.editor()->environmentEditor()->setPlainText(QStringLiteral("A=1\nEMPTY="));
        QCOMPARE(m_store->servers().first().env, (Env{{"A", "1"}, {"EMPTY", ""}}));

        // A second server stored with Z and A shows them sorted.
        MCPServerEntry other = entry(QStringLiteral("other"), {{"Z", "1"}, {"A", "2"}, {"K", ""}});
        // This server is added to the store directly, not through the view. The view must still
        // list it, or row() returns -1.
        m_store->add(other);
        // The snapshot is taken after the add's own write, so from here only selecting could
        // change the file.
        const QByteArray before = fileBytes();
        view.list()->setCurrentRow(row(view, other.id));
        QCOMPARE(view.selection(), std::optional<QUuid>(other.id));
        // Shown sorted, and K with its empty value appears as "K=" instead of being dropped.
        QCOMPARE(view.editor()->environmentEditor()->toPlainText(), QStringLiteral("A=2\nK=\nZ=1"));
        QCOMPARE(view.editor()->argumentsEditor()->toPlainText(), QStringLiteral("-y\npkg"));
        QCOMPARE(view.editor()->nameField()->text(), QStringLiteral("other"));
        // Selecting back and forth writes nothing.
        view.list()->setCurrentRow(row(view, added.id));
        view.list()->setCurrentRow(row(view, other.id));
        QCOMPARE(fileBytes(), before);

        // Editing one line keeps the variable whose value is empty.
        QTextCursor c = view.editor()->environmentEditor()->textCursor();
        // With the cursor at the end of "A=2\nK=\nZ=1", typing 0 makes the last line Z=10.
        // Reparsing the whole text keeps K with its empty value.
        c.movePosition(QTextCursor::End);
        view.editor()->environmentEditor()->setTextCursor(c);
        view.editor()->environmentEditor()->setFocus();
        QTest::keyClicks(view.editor()->environmentEditor(), QStringLiteral("0"));
        QCOMPARE(m_store->servers()[1].env, (Env{{"A", "2"}, {"K", ""}, {"Z", "10"}}));

        // An empty name: "(unnamed)" in the list, empty in the file.
        view.editor()->nameField()->clear();
        // The name is stored empty; only the list label substitutes "(unnamed)".
        QCOMPARE(m_store->servers()[1].name, QString());
        QCOMPARE(view.list()->item(row(view, other.id))->text(), QStringLiteral("(unnamed)"));

        // Enabled off: the dot turns tertiary at once; still listed and kept.
        QCOMPARE(view.list()->item(1)->data(MCPSettingsView::dotColorRole).value<QColor>(), ShellTheme::textSecondary());
        view.editor()->enabledToggle()->click();
        QVERIFY(!m_store->servers()[1].enabled);
        QCOMPARE(view.list()->item(1)->data(MCPSettingsView::dotColorRole).value<QColor>(), ShellTheme::textTertiary());
        // Disabling neither hides nor removes the row.
        QCOMPARE(view.list()->count(), 2);

        // Delete: gone without asking, the placeholder shows.
        view.editor()->deleteButton()->click();
        QCOMPARE(m_store->servers().size(), 1);
        QCOMPARE(m_store->servers().first().id, added.id);
        QVERIFY(!view.showsEditor());
        QVERIFY(!view.selection());
        QCOMPARE(view.list()->count(), 1);
        // The braceless form is a substring of the braced form too, so this check holds whichever
        // form the file uses.
        QVERIFY(!fileBytes().contains(other.id.toString(QUuid::WithoutBraces).toUtf8()));
    }

    // The three stored servers cover an environment, a disabled entry and an empty name, so each
    // of these list states appears in the pictures.
    void screenshots()
    {
        m_store->add(entry(QStringLiteral("github"), {{"GITHUB_TOKEN", "x"}}));
        m_store->add(entry(QStringLiteral("filesystem"), {}, false));
        m_store->add(entry(QString()));
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
            AppearanceManager::shared().setMode(mode);
            // The palette is installed before the view is built, so the view is created under the
            // new mode's colours.
            ShellTheme::installApplicationPalette();
            MCPSettingsView view(*m_store);
            view.resize(720, 460);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            // Selecting the first server puts its editor in the picture instead of the
            // placeholder.
            view.setSelection(m_store->servers().first().id);
            // A short wait lets pending paints finish before the grab.
            QTest::qWait(50);
            const QString file = artifactsDir() + QStringLiteral("/mcp-servers-") + rawValue(mode) + QStringLiteral(".png");
            QVERIFY(view.grab().save(file));
            // The third, unnamed server shows the "(unnamed)" label in both modes.
            QCOMPARE(view.list()->item(2)->text(), QStringLiteral("(unnamed)"));
        }
    }
};

QTEST_MAIN(TestMCPSettings)
#include "tst_mcpsettings.moc"
