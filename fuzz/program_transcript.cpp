// The session id the control task takes from the claude program's first
// output lines and later uses as a file name in the program's config folder.
//
// Input: one raw output line (any bytes).

#include "FuzzSupport.h"

#include "assistant/ProgramTranscript.h"
#include "platform/CommandRunner.h"

#include <QUuid>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    const QString line = CommandRunner::decodeRepairing(bytes);
    if (const auto id = ProgramTranscript::sessionIdOfInitLine(line)) {
        // Only a UUID in its 36-character form: no separator, no "..", nothing
        // a path could be steered with.
        FUZZ_CHECK(id->size() == 36, "session id of another length");
        FUZZ_CHECK(!id->contains(u'/') && !id->contains(u'.') && !id->contains(u'\0'), "session id with a path character");
        FUZZ_CHECK(!QUuid::fromString(*id).isNull() || *id == QUuid().toString(QUuid::WithoutBraces),
                   "session id that is no UUID");
    }
    FuzzSupport::checkLinearCost(
        bytes, [](const QByteArray& b) { ProgramTranscript::sessionIdOfInitLine(CommandRunner::decodeRepairing(b)); },
        "ProgramTranscript::sessionIdOfInitLine");
    return 0;
}
