/*
 * Computes the next view driver from an event and the current driver, changing no state.
 */
#include "model/ViewArbiter.h"

namespace ViewArbiter {

ViewDriver apply(const ViewOwnershipEvent& event, const ViewDriver& current)
{
    switch (event.kind()) {
    case ViewOwnershipEvent::Kind::claim:
        return ViewDriver::remote(event.connection());
    case ViewOwnershipEvent::Kind::connectionGone:
        // Example: while connection A drives, B's end changes nothing; A's end returns the view to
        // the desktop.
        return current.isRemote(event.connection()) ? ViewDriver::mac() : current;
    case ViewOwnershipEvent::Kind::reclaim:
        return ViewDriver::mac();
    }
    // Reached only for a kind outside the enum; the driver is left as it is.
    return current;
}

} // namespace ViewArbiter
