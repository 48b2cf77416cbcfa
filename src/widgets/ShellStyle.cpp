#include "widgets/ShellStyle.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QStyleOption>

namespace {

// The same files, sizes and decoder the base style uses; only the format is
// named, so no plugin is asked.
QIcon pngIcon(QLatin1StringView stem, std::initializer_list<int> sizes)
{
    QIcon icon;
    for (const int size : sizes) {
        QImageReader reader(QStringLiteral(":/qt-project.org/styles/commonstyle/images/%1%2.png").arg(stem).arg(size),
                            QByteArrayLiteral("png"));
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (image.isNull())
            return {};
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

ShellStyle::ShellStyle(QStyle* base) : QProxyStyle(base) {}

QIcon ShellStyle::standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const
{
    const bool rtl = option ? option->direction == Qt::RightToLeft : QGuiApplication::isRightToLeft();
    if (!rtl && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)) {
        const QIcon icon = which == SP_ToolBarHorizontalExtensionButton ? pngIcon(QLatin1StringView("toolbar-ext-h-"), {8, 16, 32})
                                                                        : pngIcon(QLatin1StringView("toolbar-ext-v-"), {5, 10, 20});
        if (!icon.isNull())
            return icon;
    }
    return QProxyStyle::standardIcon(which, option, widget);
}
