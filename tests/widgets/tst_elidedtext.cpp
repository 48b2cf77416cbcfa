// A painted one-line text: what it draws, at every width around the one it
// measured, is what a label would draw (the text cut with an ellipsis by
// QFontMetrics::elidedText at the width it gets).

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include "widgets/ElidedText.h"

namespace {

QImage canvas(const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

// What a label draws: always cut by elidedText at the width it gets.
QImage reference(const ElidedText& t, const QRect& rect, const QWidget* holder, const QSize& size)
{
    QImage image = canvas(size);
    QPainter p(&image);
    const QFont f = t.font.resolve(holder->font());
    p.setClipRect(rect, Qt::IntersectClip);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(f);
    p.setPen(t.color);
    p.drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               QFontMetrics(f).elidedText(t.text, t.mode, rect.width()));
    return image;
}

QImage painted(const ElidedText& t, const QRect& rect, const QWidget* holder, const QSize& size)
{
    QImage image = canvas(size);
    QPainter p(&image);
    t.paint(p, rect, holder);
    return image;
}

} // namespace

class TestElidedText : public QObject {
    Q_OBJECT

private slots:
    void drawsWhatALabelWould_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("measuredText"); // measured before the text was set; empty: never measured
        const QString path = QStringLiteral("~/projects/app-3/worktrees/feature-login-page");
        const QString variants = QStringLiteral("a very long name") + QChar(0x9C) + QStringLiteral("short");
        QTest::newRow("branch") << QStringLiteral("feature/login-page") << int(Qt::ElideRight) << QStringLiteral("feature/login-page");
        QTest::newRow("long path") << path << int(Qt::ElideRight) << path;
        QTest::newRow("middle") << path << int(Qt::ElideMiddle) << path;
        QTest::newRow("three letters") << QStringLiteral("abc") << int(Qt::ElideRight) << QStringLiteral("abc");
        QTest::newRow("accents and dashes") << QStringLiteral("naïve — ünïcode ✓") << int(Qt::ElideRight)
                                            << QStringLiteral("naïve — ünïcode ✓");
        QTest::newRow("length variants") << variants << int(Qt::ElideRight) << variants;
        QTest::newRow("never measured") << path << int(Qt::ElideRight) << QString();
        QTest::newRow("text changed since measured") << path << int(Qt::ElideRight) << QStringLiteral("ab");
    }

    // At the measured width, one pixel either side, far wider and far
    // narrower: the same pixels as a label.
    void drawsWhatALabelWould()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QFETCH(QString, measuredText);
        QWidget holder;
        QFont font = holder.font();
        font.setPixelSize(13);
        holder.setFont(font);
        ElidedText t;
        t.color = Qt::black;
        t.mode = Qt::TextElideMode(mode);
        int measured = QFontMetrics(font).horizontalAdvance(text) + 1;
        if (!measuredText.isEmpty()) {
            t.text = measuredText;
            measured = t.hints(&holder).first.width();
            if (measuredText == text)
                QCOMPARE(measured, QFontMetrics(font).horizontalAdvance(text) + 1);
        }
        t.text = text;
        const QSize size(measured + 60, 30);
        for (const int width : {measured - 2, measured - 1, measured, measured + 1, measured + 40, measured / 2, 8}) {
            const QRect rect(3, 4, std::max(1, width), 20);
            QCOMPARE(painted(t, rect, &holder, size), reference(t, rect, &holder, size));
        }
    }

    // A changed font is measured anew, not drawn with the old width.
    void fontChangedSinceMeasured()
    {
        QWidget holder;
        QFont small = holder.font();
        small.setPixelSize(9);
        ElidedText t;
        t.text = QStringLiteral("~/projects/app-3/worktrees/feature-login-page");
        t.color = Qt::black;
        t.font = small;
        const int smallWidth = t.hints(&holder).first.width();
        QFont large = small;
        large.setPixelSize(20);
        t.font = large;
        const QSize size(smallWidth * 3, 40);
        const QRect rect(0, 0, smallWidth, 30);
        QCOMPARE(painted(t, rect, &holder, size), reference(t, rect, &holder, size));
    }
};

QTEST_MAIN(TestElidedText)
#include "tst_elidedtext.moc"
