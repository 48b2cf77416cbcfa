/*
 * Tests BackupPickerView, which lists saved snapshots of the open-session list and restores one
 * into an AppState, along with its static text helpers. Each test writes snapshot JSON files into
 * the fixture's backup folder, builds an AppState and a view over it, then checks the view's
 * entries, the row buttons it draws, and the state's sessions after a click. initTestCase pins the
 * time zone to UTC and installs one shared AppearanceManager for the whole run; the screenshot
 * rows switch its mode and check the drawn pixels against the theme background.
 */
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "model/BackupPickerView.h"

#include "AppStateFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <ctime>

using namespace TestSupport;

namespace {

QList<QAbstractButton*> rows(const BackupPickerView& view)
{
    // findChildren does not give the on-screen order, so rows are sorted by their y position, top
    // first.
    auto list = view.findChildren<QAbstractButton*>(QStringLiteral("backupRow"));
    std::sort(list.begin(), list.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->y() < b->y(); });
    return list;
}

QLabel* emptyLabel(const BackupPickerView& view)
{
    // The empty-state label is found by its text; nullptr means no such label exists.
    for (auto* l : view.findChildren<QLabel*>())
        if (l->text() == u"No backups yet.") return l;
    return nullptr;
}

void writeSnapshot(const QString& dir, const QString& name, const QList<PersistedSession>& sessions)
{
    // QVERIFY inside this helper returns only from the helper, so a failed write is reported but
    // the calling test goes on.
    QVERIFY(writeFile(dir + "/" + name, PersistedSession::encodeList(sessions)));
}

// Weighted brightness of the colour; the weights sum to 1, so the result lies between 0 and 1.
double luminance(const QColor& c) { return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF(); }

} // namespace

class TestBackupPicker : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void texts_data();
    void texts();
    void dateTextInEnglish();
    void emptyStates_data();
    void emptyStates();
    void listsNewestFirstAndRestores();
    void emptySnapshotRestoresNothingAndCloses();
    void doneCloses();
    void readOnShowOnly();
    void screenshots_data();
    void screenshots();

private:
    // The shared pointer set in initTestCase points at m_appearance, so cleanupTestCase clears it
    // before these members are destroyed with the test object.
    std::unique_ptr<UserDefaults> m_appearanceDefaults;
    std::unique_ptr<AppearanceManager> m_appearance;
};

void TestBackupPicker::initTestCase()
{
    // Dates are shown in local time; pin it so the texts are the same anywhere.
    qputenv("TZ", "UTC");
    ::tzset();
    m_appearanceDefaults = std::make_unique<UserDefaults>(makeTempDir() + "/appearance.json");
    m_appearance = std::make_unique<AppearanceManager>(*m_appearanceDefaults);
    AppearanceManager::setShared(m_appearance.get());
}

void TestBackupPicker::cleanupTestCase()
{
    AppearanceManager::setShared(nullptr);
}

void TestBackupPicker::texts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << 0 << "0 tabs";
    QTest::newRow("one") << 1 << "1 tab";
    // Only a count of 1 takes the singular; 0 takes the plural.
    QTest::newRow("two") << 2 << "2 tabs";
    QTest::newRow("eleven") << 11 << "11 tabs";
}

void TestBackupPicker::texts()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    QCOMPARE(BackupPickerView::countText(count), text);
}

void TestBackupPicker::dateTextInEnglish()
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
    const QString text = BackupPickerView::dateText(t, us);
    // Abbreviated date, short time (whose spacing varies with the locale data).
    QVERIFY2(text.startsWith("Mar 5, 2024, 2:07") && text.endsWith("PM"), qPrintable(text));
    // A short time has no seconds, also where the locale's own has them.
    QCOMPARE(BackupPickerView::dateText(t, QLocale::c()).right(5), QStringLiteral("14:07"));
    // The distant past of an unparsable name shows year 1.
    const QString past = BackupPickerView::dateText(SessionBackup::distantPast(), us);
    // Year 1 may be printed padded or not, depending on the locale's format.
    QVERIFY2(past.contains(", 0001, ") || past.contains(", 1, "), qPrintable(past));
}

void TestBackupPicker::emptyStates_data()
{
    QTest::addColumn<bool>("makeFolder");
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("no folder") << false << false;
    QTest::newRow("only unreadable files") << true << true;
}

void TestBackupPicker::emptyStates()
{
    QFETCH(bool, makeFolder);
    QFETCH(bool, unreadable);
    AppStateFixture f;
    AppState& state = f.make();
    // The launch recorded its empty list; start from a clean slate.
    state.backup().flush();
    // Deleting the folder after the flush leaves no snapshot from the launch.
    QVERIFY(QDir(f.backupDir).removeRecursively());
    if (makeFolder) QVERIFY(QDir().mkpath(f.backupDir));
    if (unreadable) {
        QVERIFY(writeFile(f.backupDir + "/snapshot-20240101T000000000-000000.json", "{oops"));
        // The second file is valid JSON whose only entry carries just a style field; an empty list
        // shows it is skipped like the malformed one.
        QVERIFY(writeFile(f.backupDir + "/snapshot-20240102T000000000-000000.json", "[{\"styleRaw\":\"acp\"}]"));
    }
    BackupPickerView view(state);
    view.show();
    QVERIFY(view.entries().isEmpty());
    QLabel* empty = emptyLabel(view);
    QVERIFY(empty && empty->isVisible());
    QVERIFY(rows(view).isEmpty());
}

void TestBackupPicker::listsNewestFirstAndRestores()
{
    AppStateFixture f;
    const QString a = f.folder("a"), b = f.folder("b"), c = f.folder("c");
    f.storeOpen({f.record(a)}, 0);
    QVERIFY(QDir().mkpath(f.backupDir));
    writeSnapshot(f.backupDir, "snapshot-20240101T000000000-000000.json", {f.record(c)});
    writeSnapshot(f.backupDir, "snapshot-20240301T120000000-000001.json", {f.record(a), f.record(b)});
    writeSnapshot(f.backupDir, "snapshot-foo.json", {f.record(b)});
    auto options = f.options();
    // The clock fixes the launch snapshot's name at 2024-06-01 09:30 UTC, which is the second id
    // below.
    options.backupClock = [] { return QDateTime(QDate(2024, 6, 1), QTime(9, 30), Qt::UTC); };
    AppState s(options);
    s.setShowingBackupPicker(true);
    BackupPickerView view(s);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QStringList ids;
    for (const auto& e : view.entries()) ids.append(e.id);
    // By name, descending: "foo" first; the launch recorded the open list [a].
    QCOMPARE(ids, (QStringList{"snapshot-foo.json", "snapshot-20240601T093000000-000000.json",
                               "snapshot-20240301T120000000-000001.json", "snapshot-20240101T000000000-000000.json"}));
    const auto shown = rows(view);
    QCOMPARE(shown.size(), 4);
    // Each row's accessible name is its snapshot id, so rows run in the same order as the entries.
    for (int i = 0; i < shown.size(); ++i) QCOMPARE(shown[i]->accessibleName(), ids[i]);
    QCOMPARE(BackupPickerView::namesText(view.entries()[2]), QStringLiteral("a, b"));
    // snapshot-foo sorts first because 'f' follows every digit, and its unparsable name gives the
    // year-1 date.
    QCOMPARE(view.entries()[0].date.date().year(), 1);
    QVERIFY(!emptyLabel(view)->isVisible());

    // The a+b snapshot: a is open already, so only b is added.
    QTest::mouseClick(shown[2], Qt::LeftButton);
    QStringList folders;
    for (const auto& session : s.sessions()) folders.append(session->workingDirectory());
    QCOMPARE(folders, (QStringList{a, b}));
    QVERIFY(!s.showingBackupPicker());
}

void TestBackupPicker::emptySnapshotRestoresNothingAndCloses()
{
    AppStateFixture f;
    f.storeOpen({f.record(f.folder("a"))}, 0);
    QVERIFY(QDir().mkpath(f.backupDir));
    // The 2099 name sorts above the launch snapshot, so the first row is this empty one.
    writeSnapshot(f.backupDir, "snapshot-20990101T000000000-000000.json", {});
    AppState& s = f.make();
    s.setShowingBackupPicker(true);
    BackupPickerView view(s);
    view.show();
    QCOMPARE(view.entries().first().sessions.size(), 0);
    QTest::mouseClick(rows(view).first(), Qt::LeftButton);
    // The one open session stays and nothing is added, yet the picker still closes.
    QCOMPARE(s.sessions().size(), 1);
    QVERIFY(!s.showingBackupPicker());
}

void TestBackupPicker::doneCloses()
{
    AppStateFixture f;
    AppState& s = f.make();
    s.setShowingBackupPicker(true);
    BackupPickerView view(s);
    view.show();
    QPushButton* done = nullptr;
    for (auto* b : view.findChildren<QPushButton*>())
        if (b->text() == u"Done") done = b;
    QVERIFY(done);
    QTest::mouseClick(done, Qt::LeftButton);
    // Done closes the picker without restoring anything.
    QVERIFY(!s.showingBackupPicker());
    QCOMPARE(s.sessions().size(), 0);
}

void TestBackupPicker::readOnShowOnly()
{
    AppStateFixture f;
    AppState& s = f.make(); // records the empty launch list
    BackupPickerView view(s);
    view.show();
    // The single entry is the snapshot the launch wrote.
    QCOMPARE(view.entries().size(), 1);
    s.createSession(AgentKind::claude, std::nullopt, f.folder("x"));
    QCOMPARE(view.entries().size(), 1); // not refreshed while open
    view.hide();
    view.show();
    QCOMPARE(view.entries().size(), 2); // a picker opened right after a change sees it
    QCOMPARE(view.entries().first().sessions.size(), 1);
}

void TestBackupPicker::screenshots_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
}

void TestBackupPicker::screenshots()
{
    QFETCH(bool, dark);
    m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
    QCOMPARE(m_appearance->isDark(), dark);
    AppStateFixture f;
    QVERIFY(QDir().mkpath(f.backupDir));
    writeSnapshot(f.backupDir, "snapshot-20240301T120000000-000001.json",
                  {f.record("/Users/ann/code/shop"), f.record("/Users/ann/code/api")});
    writeSnapshot(f.backupDir, "snapshot-20240228T090000000-000000.json", {f.record("/Users/ann/code/shop")});
    // The launch snapshot has no sessions, so the three rows are the two files plus an empty one.
    f.storeOpen({});
    auto options = f.options();
    AppState state(options);
    BackupPickerView view(state);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage shot = view.grab().toImage();
    // Dividing by the device pixel ratio gives the view's size in logical pixels.
    QCOMPARE(shot.size() / shot.devicePixelRatio(), QSize(460, 420));
    const QString dir = QStringLiteral(CORVANTA_BINARY_DIR) + "/artifacts";
    QDir().mkpath(dir);
    QVERIFY(shot.save(dir + (dark ? "/backup-picker-dark.png" : "/backup-picker-light.png")));

    // Sanity: the background is the theme's, the rows drew text on it, and
    // the empty bottom of the sheet is plain background.
    const QColor bg = dark ? m_appearance->darkBg : m_appearance->lightBg;
    const qreal dpr = shot.devicePixelRatio();
    // The sample point near the bottom-left corner falls below the last row, where only background
    // is drawn.
    const QColor corner = shot.pixelColor(int(3 * dpr), int(410 * dpr));
    QCOMPARE(corner.rgb(), bg.rgb());
    QVERIFY(dark ? luminance(corner) < 0.3 : luminance(corner) > 0.7);
    const auto shown = rows(view);
    QCOMPARE(shown.size(), 3); // two files and the launch's empty list
    const QRect rowRect(shown[1]->mapTo(&view, QPoint(0, 0)), shown[1]->size());
    int textPixels = 0;
    for (int y = rowRect.top(); y < rowRect.bottom(); ++y)
        for (int x = rowRect.left(); x < rowRect.right(); ++x)
            if (shot.pixelColor(int(x * dpr), int(y * dpr)).rgb() != bg.rgb()) ++textPixels;
    // More than 100 pixels differing from the background shows the second row drew its text.
    QVERIFY2(textPixels > 100, qPrintable(QString::number(textPixels)));
}

QTEST_MAIN(TestBackupPicker)
#include "tst_backuppicker.moc"
