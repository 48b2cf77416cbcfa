#pragma once

#include <QScrollArea>
#include <QWidget>

#include <optional>

class QLabel;
class QTextEdit;

// One fenced block of an assistant's text: an optional language label over
// the source, which never wraps and scrolls sideways inside the block, so a
// long line never widens the transcript. The same colours in both
// appearances.
class CodeBlockView : public QWidget {
    Q_OBJECT
public:
    static constexpr int preferredWidth = 400;

    CodeBlockView(const std::optional<QString>& language, const QString& source, QWidget* parent = nullptr);
    void setContent(const std::optional<QString>& language, const QString& source);
    std::optional<QString> language() const { return m_language; }
    QString source() const { return m_source; }

    QLabel* languageLabel() const { return m_label; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QTextEdit* sourceView() const { return m_sourceView; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fitSource();

    std::optional<QString> m_language;
    QString m_source;
    QLabel* m_label;
    QScrollArea* m_scroll;
    QTextEdit* m_sourceView;
};
