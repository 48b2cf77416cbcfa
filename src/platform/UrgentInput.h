#pragma once

#include <QtGlobal>

// Sockets whose requests should not wait behind bulk work on the main thread
// (a terminal flood read and relayed in slices): such slices ask waiting()
// between steps and end early, so that the event loop reaches those sockets
// within a fraction of a slice. Main thread only.
namespace UrgentInput {

// A slice runs at least this long before it gives way, so that it still
// makes progress when a watched socket has input all the time.
inline constexpr long long minRunNs = 300'000;

void watch(int fd);
void unwatch(int fd);
// How many descriptors are watched (tests).
qsizetype watchedCount();
// True when a watched descriptor has input waiting. Polls the system at most
// once every 200 µs; in between it answers the last result.
bool waiting();

} // namespace UrgentInput
