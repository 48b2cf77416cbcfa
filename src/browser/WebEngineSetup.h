#pragma once

class QWebEngineProfile;

namespace WebEngineSetup {

// Before the QApplication is made: web views share the GUI's GL contexts,
// windows draw through the GPU path, and as root (where the engine refuses its sandbox) the engine runs
// without it unless the environment says otherwise.
void prepareProcess();

// The one persistent profile of every localhost preview (Qt's default
// profile keeps nothing), so the dev server's cookies and storage survive
// a relaunch. Lives as long as the application object.
QWebEngineProfile* previewProfile();

} // namespace WebEngineSetup
