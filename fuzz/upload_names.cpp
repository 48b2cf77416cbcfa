// File names phones send with their uploads, made safe to create and to
// type into a terminal.

#include "FuzzSupport.h"

#include "remote/RemoteUploadReceiver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString name = QString::fromUtf8(FuzzSupport::bytes(data, size));
    const QString safe = RemoteUploadReceiver::sanitize(name);
    FUZZ_CHECK(!safe.isEmpty(), "empty name");
    FUZZ_CHECK(!safe.contains(u'/'), "name holds a slash");
    FUZZ_CHECK(!safe.startsWith(u'.'), "name starts with a dot");
    for (QChar c : safe) {
        const char16_t u = c.unicode();
        FUZZ_CHECK(u >= 0x20 && !(u >= 0x7F && u <= 0x9F), "name holds a control character");
    }
    // Safe names stay as they are.
    FUZZ_CHECK(RemoteUploadReceiver::sanitize(safe) == safe, "a safe name changed again");
    return 0;
}
