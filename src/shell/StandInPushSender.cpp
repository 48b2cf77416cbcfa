/*
 * Defines pushNotify, whose body ignores all four arguments.
 */
#include "shell/StandInPushSender.h"

namespace StandIn {

void PushSender::pushNotify(const QStringList&, const QUuid&, const QString&, const QString&) {}

} // namespace StandIn
