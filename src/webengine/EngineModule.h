/*
 * The web engine module: its constructor prepares Qt Quick, and it makes agent pages, preview
 * pages and view frames.
 */
#pragma once

#include "browser/WebEngineModule.h"

class EngineModule : public WebEngineModule {
public:
    EngineModule();

    std::unique_ptr<EnginePage> createAgentPage(QWidget* viewParent) override;
    std::unique_ptr<EnginePage> createPreviewPage(QWidget* viewParent) override;
    QWidget* createViewFrame() override;
};
