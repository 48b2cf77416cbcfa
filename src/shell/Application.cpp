#include "shell/Application.h"

#include <QApplication>
#include <QMainWindow>

int corvantaMain(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvanta"));
    QApplication::setOrganizationName(QStringLiteral("corvanta"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Corvanta"));
    window.setMinimumSize(800, 500);
    window.resize(1200, 760);
    window.show();
    return app.exec();
}
