#pragma once

#include "platform/CommandRunner.h"

// What one git run gave back: exit status (-1 when git could not be started,
// with the start error in stderr_) and both outputs decoded as UTF-8 with
// repair. It is the platform runner's result, so the two never need copying.
using GitCommandResult = CommandResult;
