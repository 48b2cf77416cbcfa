#pragma once

#include "model/ViewDriver.h"
#include "model/ViewOwnershipEvent.h"

// The one rule that moves a view driver: a claim always wins; a connection
// that ends hands the view back only where it was driving; reclaim gives the
// desktop. Pure, safe from any thread; the caller stores the result.
namespace ViewArbiter {

ViewDriver apply(const ViewOwnershipEvent& event, const ViewDriver& current);

} // namespace ViewArbiter
