#pragma once

class QWebEngineProfile;

namespace WebEngineSetup {

// Before the QApplication is made: web views share the GUI's GL contexts,
// and as root (where the engine refuses its sandbox) the engine runs
// without it unless the environment says otherwise.
void prepareProcess();
// Right after the QApplication is made, before any window: where OpenGL
// works, windows draw through it.
void prepareWindows();

// The one persistent profile of every localhost preview (Qt's default
// profile keeps nothing), so the dev server's cookies and storage survive
// a relaunch. Lives as long as the application object.
QWebEngineProfile* previewProfile();

} // namespace WebEngineSetup
