#pragma once

class WebEngineModule;

namespace WebEngineSetup {

// Before the QApplication is made: as root (where the engine refuses its
// sandbox) the engine will run without it unless the environment says
// otherwise.
void prepareProcess();

// The web engine module, loaded on the first call (main thread, after the
// application object exists); null when it cannot be loaded, which has
// been reported then.
WebEngineModule* module();

} // namespace WebEngineSetup
