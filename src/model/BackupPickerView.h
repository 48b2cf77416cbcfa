#pragma once

#include "model/BackupEntry.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QWidget>

class AppState;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The sheet that brings sessions back from a backup snapshot: every readable
// snapshot, newest first, with its date, session count and folder names. A
// click on a row restores that snapshot into the open list and closes the
// sheet; so does "Done", without restoring. The list is read each time the
// view is shown and not refreshed while it stays open.
class BackupPickerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 460;
    static constexpr int height = 420;

    explicit BackupPickerView(AppState& state, QWidget* parent = nullptr);
    ~BackupPickerView() override;

    const QList<BackupEntry>& entries() const { return m_entries; }
    // Replaces the entries with the backup's snapshots and rebuilds the rows.
    void reload();

    // "Mar 5, 2024, 2:07 PM" in the locale's own order, in local time.
    static QString dateText(const QDateTime& date, const QLocale& locale = QLocale());
    // "1 tab", "0 tabs", "3 tabs".
    static QString countText(qsizetype count);
    // The folder names joined with ", ".
    static QString namesText(const BackupEntry& entry);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildRows();
    void applyColors();
    void choose(int index);
    void dismiss();

    AppState& m_state;
    QList<BackupEntry> m_entries;
    QLabel* m_title = nullptr;
    QPushButton* m_done = nullptr;
    QWidget* m_headerDivider = nullptr;
    QLabel* m_empty = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
};
