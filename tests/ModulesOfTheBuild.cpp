// Linked into every test program. A test program lies in a folder of its own
// in the build tree, with no module beside it: it loads the ones the build
// put beside the application.
#include "platform/RuntimeModule.h"

namespace {

const bool modulesOfTheBuild = [] {
    RuntimeModule::setTestFolder(QStringLiteral(CORVANTA_BINARY_DIR "/src"));
    return true;
}();

} // namespace
