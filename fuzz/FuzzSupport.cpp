#include "FuzzSupport.h"

namespace FuzzSupport {

void ensureApplication(int* argc, char*** argv)
{
    if (QCoreApplication::instance()) return;
    // Offscreen, so that no harness needs a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int fakeArgc = 1;
    static char name[] = "fuzz";
    static char* fakeArgv[] = {name, nullptr};
    (void)argc;
    (void)argv;
    // Qt keeps the argument pointers: hand it ones that outlive it.
    new QCoreApplication(fakeArgc, fakeArgv);
}

} // namespace FuzzSupport
