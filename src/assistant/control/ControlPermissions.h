#pragma once

// Whether the desktop lets the assistant see the screen and make input.
// Read once by whoever makes a MacControl; a grant given later counts only
// for a MacControl made later.
enum class ControlPermissions { granted, denied };
