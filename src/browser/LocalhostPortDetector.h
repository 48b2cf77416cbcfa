#pragma once

#include <QHostAddress>
#include <QList>

#include <chrono>
#include <optional>

// Finds a running development server by probing loopback ports. The probes
// block the calling thread: never call detect() on the main thread.
namespace LocalhostPortDetector {

// The ports probed, in order; the first that answers wins.
const QList<int>& commonPorts();
// 127.0.0.1, then ::1: many development servers listen on "localhost" as
// ::1 alone.
const QList<QHostAddress>& loopbackAddresses();
constexpr std::chrono::milliseconds probeLimit{300};

// One connect to the address and port, given up after `limit` (a listener
// that never accepts holds a plain connect for minutes). Nothing is sent.
bool probe(const QHostAddress& address, int port, std::chrono::milliseconds limit = probeLimit);

// The first port of `ports` (each outside 1…65535 skipped) on which one of
// `addresses`, tried in order, accepts a connection.
std::optional<int> detect(const QList<int>& ports, const QList<QHostAddress>& addresses = loopbackAddresses(),
                          std::chrono::milliseconds limit = probeLimit);
// The common ports on both loopback addresses.
std::optional<int> detect();

} // namespace LocalhostPortDetector
