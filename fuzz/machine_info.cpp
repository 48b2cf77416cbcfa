// /etc/machine-info: the computer's pretty name, told to every phone.

#include "FuzzSupport.h"

#include "remote/RemoteController.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString name = RemoteController::prettyHostname(input);
    FUZZ_CHECK(name == name.trimmed(), "no blanks round the name");
    FUZZ_CHECK(!name.contains(u'\n'), "one line");
    // Lines are read one at a time: comments round the file change nothing.
    FUZZ_CHECK(RemoteController::prettyHostname("# made by hostnamectl\n" + input + "\n; end\n") == name,
               "comments round the file");
    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { (void)RemoteController::prettyHostname(b); },
                                 "prettyHostname", 8);
    return 0;
}
