#!/bin/sh
# Fetches libvterm's Debian 12 source package through apt (a private source
# list with a deb-src entry for bookworm, checked against the Debian archive
# key), unpacks it into DEST/source and applies our patches. Nothing of libvterm is
# kept in the repository. Does nothing when DEST is already up to date.
#
# Usage: fetch.sh DEST   (e.g. .deps/libvterm)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
version=0.1.4
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# Two build folders may configure at the same time.
exec 9>"$dest/.lock"
flock 9

patches_sum=$( (echo "$version"; cat "$here"/patches/*.patch) | sha256sum | cut -d' ' -f1)
if [ -f "$dest/source/.ready" ] && [ "$(cat "$dest/source/.ready")" = "$patches_sum" ]; then
  exit 0
fi

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
set -- -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1
# As root apt would hand the download to its own user, who cannot write here.
[ "$(id -u)" = 0 ] && set -- "$@" -o APT::Sandbox::User=root

if ! ls "$apt_dir"/download/libvterm_"$version"-*.dsc >/dev/null 2>&1; then
  apt-get "$@" -qq update
  (cd "$apt_dir/download" && apt-get "$@" -qq source --download-only libvterm)
fi
dsc=$(ls "$apt_dir"/download/libvterm_"$version"-*.dsc 2>/dev/null | tail -n 1)
if [ -z "$dsc" ]; then
  echo "fetch.sh: libvterm $version source package not found" >&2
  exit 1
fi

rm -rf "$dest/source" "$dest/source.tmp"
# apt checked the files against the archive's signed index; dpkg-source
# checks them against the .dsc again.
dpkg-source -q -x "$dsc" "$dest/source.tmp" >/dev/null 2>&1 || dpkg-source -x "$dsc" "$dest/source.tmp"
for p in "$here"/patches/*.patch; do
  patch -s -p1 -d "$dest/source.tmp" <"$p"
done
echo "$patches_sum" >"$dest/source.tmp/.ready"
mv "$dest/source.tmp" "$dest/source"
