#pragma once

// Shared by the transcript view suites: appearance settings of the test's
// own, and a window that holds one view at a fixed width.

#include "common/TestSupport.h"

#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

// Installs appearance settings over a fresh defaults file for as long as it
// lives, with Reduce Motion on unless a test says otherwise.
struct AppearanceFixture {
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppearanceManager> appearance;

    void install()
    {
        defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        appearance = std::make_unique<AppearanceManager>(*defaults);
        AppearanceManager::setShared(appearance.get());
        ShellTheme::setReduceMotionOverride(true);
    }
    void remove()
    {
        ShellTheme::setReduceMotionOverride(std::nullopt);
        AppearanceManager::setShared(nullptr);
    }
};

// A shown window holding one view at the top of a column.
struct Host {
    QWidget window;
    QVBoxLayout* column;
    explicit Host(QWidget* view, int width)
    {
        column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(view);
        column->addStretch();
        window.resize(width, 900);
        window.show();
        settle();
    }
    // Lets views made while shown come on screen and be laid out.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    }
};
