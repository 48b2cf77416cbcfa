#!/bin/sh
# Runs one test executable with its own HOME and XDG folders, so that no
# test reads or writes the real home of whoever runs the suite.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-test.XXXXXX")
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" CORVANTA_TEST_ROOT="$root"
"$@"
rc=$?
chmod -R u+rwX "$root" 2>/dev/null
rm -rf "$root"
exit $rc
