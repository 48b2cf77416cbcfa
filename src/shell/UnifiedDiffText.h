#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>

class QSyntaxHighlighter;

// A unified diff shown line by line, each line coloured by how it begins.
// Read-only and selectable; only the lines in view are laid out.
class UnifiedDiffText : public QPlainTextEdit {
    Q_OBJECT
public:
    enum class LineRole { fileHeader, hunkHeader, added, removed, other };

    explicit UnifiedDiffText(QWidget* parent = nullptr);

    void setDiff(const QString& diff);
    QString diff() const { return m_diff; }

    // Tests in order: file headers, hunk headers, added, removed, the rest.
    static LineRole roleFor(const QString& line);
    static QColor colorFor(LineRole role);
    static QColor colorFor(const QString& line) { return colorFor(roleFor(line)); }
    // Splits at every line feed, keeping empty pieces (a trailing line feed
    // gives a last, empty line). A carriage return before a line feed is dropped.
    static QStringList splitLines(const QString& diff);

    QSize sizeHint() const override;

private:
    void applyTheme();

    QString m_diff;
    QSyntaxHighlighter* m_highlighter;
};
