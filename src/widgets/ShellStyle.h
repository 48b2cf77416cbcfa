#pragma once

#include <QProxyStyle>

// The application's style: Fusion, drawn the same, two things done cheaper.
// The menu bar's overflow icon is read without asking every image format
// plugin first: the menu bar asks for that icon when it is made, and Qt
// would otherwise load each plugin (and the codec libraries behind them) to
// see whether one claims ".png", all before the first window can paint.
// Vertical scroll bars are filled on the painting thread (see the source).
class ShellStyle final : public QProxyStyle {
public:
    // Takes ownership of base.
    explicit ShellStyle(QStyle* base);

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    // Decodes those icons' images now, on any thread, so that the menu bar
    // does not wait for it. Reading an image looks through the format
    // plugins' descriptions once per process, which maps and unmaps each
    // plugin file: costly on the main thread while other threads run.
    static void prepare();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
};
