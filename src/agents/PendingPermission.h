#pragma once

#include "platform/acp/AcpResponder.h"
#include "platform/acp/AcpSchema.h"

// The agent's permission request while it waits for the user. The reply is
// one-shot: the first answer ("selected" with an option id, or "cancelled")
// reaches the agent and any later one is ignored.
struct PendingPermission {
    acp::RequestPermissionRequest request;
    AcpReply<acp::RequestPermissionResponse> continuation;
};
