#include "shell/UnifiedDiffText.h"

#include "widgets/ShellTheme.h"

#include <QSyntaxHighlighter>
#include <QTextDocument>

namespace {
class DiffHighlighter : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    void highlightBlock(const QString& text) override
    {
        setFormat(0, int(text.size()), UnifiedDiffText::colorFor(text));
    }
};
} // namespace

UnifiedDiffText::UnifiedDiffText(QWidget* parent)
    : QPlainTextEdit(parent), m_highlighter(new DiffHighlighter(document()))
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(10);
    applyTheme();
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        applyTheme();
        m_highlighter->rehighlight();
    });
}

void UnifiedDiffText::applyTheme()
{
    setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, ShellTheme::textSecondary());
    QColor sel = ShellTheme::accent();
    sel.setAlphaF(0.35);
    pal.setColor(QPalette::Highlight, sel);
    pal.setColor(QPalette::HighlightedText, ShellTheme::text());
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
}

void UnifiedDiffText::setDiff(const QString& diff)
{
    m_diff = diff;
    setPlainText(splitLines(diff).join(u'\n'));
}

QStringList UnifiedDiffText::splitLines(const QString& diff)
{
    QStringList lines = diff.split(u'\n', Qt::KeepEmptyParts);
    for (QString& line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return lines;
}

UnifiedDiffText::LineRole UnifiedDiffText::roleFor(const QString& line)
{
    if (line.startsWith(u"+++") || line.startsWith(u"---") || line.startsWith(u"diff ") || line.startsWith(u"index "))
        return LineRole::fileHeader;
    if (line.startsWith(u"@@"))
        return LineRole::hunkHeader;
    if (line.startsWith(u'+'))
        return LineRole::added;
    if (line.startsWith(u'-'))
        return LineRole::removed;
    return LineRole::other;
}

QColor UnifiedDiffText::colorFor(LineRole role)
{
    switch (role) {
    case LineRole::fileHeader: return ShellTheme::textTertiary();
    case LineRole::hunkHeader: return QColor::fromRgbF(0.35f, 0.60f, 0.85f);
    case LineRole::added: return QColor::fromRgbF(0.30f, 0.70f, 0.40f);
    case LineRole::removed: return QColor::fromRgbF(0.85f, 0.32f, 0.32f);
    case LineRole::other: return ShellTheme::textSecondary();
    }
    return ShellTheme::textSecondary();
}

QSize UnifiedDiffText::sizeHint() const
{
    // As tall as the text, the caller caps it.
    const int lines = document()->blockCount();
    const int h = lines * fontMetrics().lineSpacing() + 2 * int(document()->documentMargin()) + 4;
    return {QPlainTextEdit::sizeHint().width(), h};
}
