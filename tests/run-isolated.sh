#!/bin/sh
# Runs one test executable with its own HOME and XDG folders, so that no
# test reads or writes the real home of whoever runs the suite. Without a
# display (or with CORVANTA_TEST_DISPLAY=own) the test also gets an X server
# of its own: suites running side by side must not share a pointer or a
# stacking order.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-test.XXXXXX")
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" CORVANTA_TEST_ROOT="$root"
# Without a session bus, libdbus starts one (dbus-launch, forked from the
# thread that asked, which can hang the forked child under AddressSanitizer)
# for every process that asks, and leaves it running. Suites that need a bus
# start a private one; the others get an address that fails at once.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-session-bus"
xvfb=
if { [ -z "${DISPLAY:-}" ] || [ "${CORVANTA_TEST_DISPLAY:-}" = own ]; } && command -v Xvfb >/dev/null; then
  # -displayfd picks a free display number itself and writes it once ready.
  Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$root/display" 2>/dev/null &
  xvfb=$!
  i=0
  # Up to a minute: a loaded machine starts it slowly.
  while [ ! -s "$root/display" ] && [ $i -lt 1200 ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.05; i=$((i + 1)); done
  export DISPLAY=":$(head -n 1 "$root/display")"
fi
"$@"
rc=$?
[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
chmod -R u+rwX "$root" 2>/dev/null
rm -rf "$root"
exit $rc
