#include "shell/MenuBarController.h"

#include "model/AppState.h"

MenuBarController& MenuBarController::shared()
{
    static MenuBarController* controller = new MenuBarController;
    return *controller;
}

void MenuBarController::setVisible(bool visible) { m_visible = visible; }
