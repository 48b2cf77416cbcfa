#pragma once

// Keeps the keyring library's own bus connection from ever starting a Secret Service.
//
// The keyring library talks to the service over GLib's own connection to
// the session bus, and its messages let the bus start a service that is not
// running. A call of the library still under way when its service went away
// (one that never answered, say) would have the bus start a keyring daemon,
// which may ask for its password in a window of its own. A filter on that
// connection makes every message to the service carry the flag that forbids
// starting one, and points a request to start the service at a name that no
// service provides.
namespace KeyringNoAutostart {

// Installs the filter once per process, before the library's first call;
// nothing without a configured session bus (GLib would launch a bus of its
// own) or without GLib.
void install();

} // namespace KeyringNoAutostart
