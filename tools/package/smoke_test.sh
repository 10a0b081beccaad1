#!/usr/bin/env bash
# Installs the amd64 packages of a build with dpkg, uses them as a user
# would, and removes them again, also when a step fails:
#   credbox --version, and credbox dirs on a store in a temporary directory;
#   a small program built against the installed development files, once
#   with pkg-config and once with find_package(kacredbox), and run.
# Needs root (dpkg). Leaves the machine as it found it.
#   smoke_test.sh PACKAGE-DIRECTORY
set -euo pipefail
packages_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
packages=(credbox libkacredbox-dev libkacredbox1)

work=$(mktemp -d "${TMPDIR:-/tmp}/kacredbox-package-XXXXXX")
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for name in "${packages[@]}"; do
  if dpkg -s "$name" >/dev/null 2>&1; then
    echo "package $name is installed already; not touching this machine" >&2
    trap - EXIT
    rm -rf "$work"
    exit 1
  fi
done

dpkg -i "$packages_dir"/libkacredbox1_*_amd64.deb "$packages_dir"/libkacredbox-dev_*_amd64.deb \
  "$packages_dir"/credbox_*_amd64.deb

# The store and the shared mutex directory of every run below live in $work.
export KAPUBAPPDATADIR=$work/appdata/ KATAVTMPSHAREDFILEDIR=$work/shared
/usr/bin/credbox --version
/usr/bin/credbox --store "$work/tool-store" dirs
/usr/bin/credbox --store "$work/tool-store" check

echo "--- consumer built with pkg-config"
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/consumer-pkg-config" "$here/consumer.cpp" \
  $(pkg-config --cflags --libs kacredbox)
"$work/consumer-pkg-config"

echo "--- consumer built with find_package(kacredbox)"
cmake -S "$here" -B "$work/consumer-build" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
KAPUBAPPDATADIR=$work/appdata2 "$work/consumer-build/consumer"

cleanup
trap - EXIT
for name in "${packages[@]}"; do
  if dpkg -s "$name" >/dev/null 2>&1; then
    echo "package $name is still installed" >&2
    exit 1
  fi
done
echo "packages installed, used and removed"
