// The application's style draws the menu bar's overflow icon exactly as
// Fusion does, without loading the image format plugins to get it.

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QDir>
#include <QMenuBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>

#include <link.h>

#include <memory>

#include "widgets/ShellStyle.h"

namespace {

int loadedImagePlugins()
{
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && QByteArray(info->dlpi_name).contains("/imageformats/"))
                ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

bool imagePluginsInstalled()
{
    const QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats"));
    return !dir.entryList({QStringLiteral("*.so")}, QDir::Files).isEmpty();
}

} // namespace

class TestShellStyle : public QObject {
    Q_OBJECT

private slots:
    // First in this process: nothing else has loaded an image plugin yet.
    void menuBarNeedsNoImagePlugin()
    {
        QCOMPARE(loadedImagePlugins(), 0);
        QApplication::setStyle(new ShellStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
        {
            QMenuBar bar;
            bar.addMenu(QStringLiteral("File"));
            bar.resize(20, 24); // narrow enough that the overflow button shows
            bar.show();
            QVERIFY(QTest::qWaitForWindowExposed(&bar));
            bar.grab();
        }
        QCOMPARE(loadedImagePlugins(), 0);

        // The same icon from Fusion itself loads them, which is what this avoids.
        if (!imagePluginsInstalled())
            QSKIP("no image format plugins installed");
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        (void)fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);
        QVERIFY(loadedImagePlugins() > 0);
    }

    void sameIconAsFusion_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("horizontal") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << Qt::LeftToRight;
        QTest::newRow("vertical") << int(QStyle::SP_ToolBarVerticalExtensionButton) << Qt::LeftToRight;
        QTest::newRow("horizontal, right to left") << int(QStyle::SP_ToolBarHorizontalExtensionButton)
                                                   << Qt::RightToLeft;
        QTest::newRow("vertical, right to left") << int(QStyle::SP_ToolBarVerticalExtensionButton) << Qt::RightToLeft;
        QTest::newRow("another icon") << int(QStyle::SP_ArrowDown) << Qt::LeftToRight;
    }

    void sameIconAsFusion()
    {
        QFETCH(int, which);
        QFETCH(Qt::LayoutDirection, direction);
        const auto sp = QStyle::StandardPixmap(which);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ShellStyle shell(QStyleFactory::create(QStringLiteral("Fusion")));
        QStyleOption option;
        option.direction = direction;
        const QIcon expected = fusion->standardIcon(sp, &option);
        const QIcon actual = shell.standardIcon(sp, &option);
        QVERIFY(!expected.isNull());
        QCOMPARE(actual.isNull(), expected.isNull());
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
            for (const QIcon::State state : {QIcon::Off, QIcon::On}) {
                QCOMPARE(actual.availableSizes(mode, state), expected.availableSizes(mode, state));
                for (int size = 4; size <= 48; ++size) {
                    const QSize s(size, size);
                    QCOMPARE(actual.actualSize(s, mode, state), expected.actualSize(s, mode, state));
                    for (const qreal dpr : {1.0, 1.25, 2.0}) {
                        const QImage a = actual.pixmap(s, dpr, mode, state).toImage();
                        const QImage e = expected.pixmap(s, dpr, mode, state).toImage();
                        if (a != e || a.devicePixelRatio() != e.devicePixelRatio())
                            QFAIL(qPrintable(QStringLiteral("differs at %1 px, mode %2, state %3, ratio %4")
                                                 .arg(size)
                                                 .arg(int(mode))
                                                 .arg(int(state))
                                                 .arg(dpr)));
                    }
                }
            }
        }
    }
};

QTEST_MAIN(TestShellStyle)
#include "tst_shellstyle.moc"
