#pragma once

#include <QProxyStyle>

// The application's style: Fusion, except that the menu bar's overflow icon
// is read without asking every image format plugin first. The menu bar asks
// for that icon when it is made, and Qt would otherwise load each plugin
// (and the codec libraries behind them) to see whether one claims ".png",
// all before the first window can paint.
class ShellStyle final : public QProxyStyle {
public:
    // Takes ownership of base.
    explicit ShellStyle(QStyle* base);

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
