#!/usr/bin/env bash
# Checks the amd64 packages of a build with lintian (no error or warning),
# installs them with dpkg, uses them as a user would, and removes them
# again, also when a step fails:
#   credbox --version, credbox dirs on a missing store (exit status 21, no
#   store made), and request (its PKCS#10 request verified with openssl),
#   dirs, check and list --pending on a store in a temporary directory;
#   the manual page (man -l, every command of the tool in it) and the bash
#   completion file (it registers a completion that offers the commands);
#   the renewal's systemd service and timer (shipped, valid, not enabled);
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

debs=("$packages_dir"/libkacredbox1_*_amd64.deb "$packages_dir"/libkacredbox-dev_*_amd64.deb
  "$packages_dir"/credbox_*_amd64.deb)

echo "--- lintian"
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" 2>&1 |
  { grep -v '^running with root privileges' || true; }

dpkg -i "${debs[@]}"

# The store and the shared mutex directory of every run below live in $work.
export KAPUBAPPDATADIR=$work/appdata/ KATAVTMPSHAREDFILEDIR=$work/shared
/usr/bin/credbox --version
# Only the imports and request make a store; dirs says there is none (21).
status=0
/usr/bin/credbox --store "$work/tool-store" dirs 2>/dev/null || status=$?
if [ "$status" -ne 21 ] || [ -e "$work/tool-store" ]; then
  echo "credbox dirs on a missing store gave exit status $status, or made the store" >&2
  exit 1
fi
# A key made on the controller waits as a pending request.
/usr/bin/credbox --store "$work/tool-store" request --subject /CN=package -o "$work/package.csr"
openssl req -in "$work/package.csr" -verify -noout
/usr/bin/credbox --store "$work/tool-store" dirs
/usr/bin/credbox --store "$work/tool-store" check
/usr/bin/credbox --store "$work/tool-store" list --pending

echo "--- manual page and bash completion"
manual=/usr/share/man/man1/credbox.1.gz
completion=/usr/share/bash-completion/completions/credbox
man_text=$(MANWIDTH=80 man --warnings=all -l "$manual" 2>"$work/man-warnings")
if [ -s "$work/man-warnings" ]; then
  cat "$work/man-warnings" >&2
  exit 1
fi
for command in list show add-ca add-client verify export check remove dirs usage supplicant-config request enroll renew; do
  if ! grep -Eq -- "^ {7}$command( |\$)" <<<"$man_text"; then
    echo "the manual page does not describe '$command'" >&2
    exit 1
  fi
done
# Every option of each command's help is in the manual and offered by the
# completion for that command.
for command in list show add-ca add-client verify export check remove dirs usage supplicant-config; do
  help_options=$(/usr/bin/credbox help "$command" | sed 1d | grep -oE -- '(^|[[ |])--?[a-z][a-z0-9-]*' | grep -oE -- '--?[a-z0-9-]+' |
    sort -u)
  offered=$(bash -c 'source "$1"; COMP_WORDS=(credbox "$2" -); COMP_CWORD=2; _credbox; echo "${COMPREPLY[*]}"' \
    _ "$completion" "$command")
  for option in $help_options; do
    if ! grep -Fq -- "$option" <<<"$man_text"; then
      echo "the manual page does not name $option of '$command'" >&2
      exit 1
    fi
    if [[ " $offered " != *" $option "* ]]; then
      echo "the completion does not offer $option for '$command' (it offers: $offered)" >&2
      exit 1
    fi
  done
done
bash -c 'source "$1" && complete -p credbox' _ "$completion"
offered=$(bash -c 'source "$1"; COMP_WORDS=(credbox add-); COMP_CWORD=1; _credbox; echo "${COMPREPLY[*]}"' _ "$completion")
if [ "$offered" != "add-ca add-client" ]; then
  echo "the completion offered '$offered' for 'credbox add-'" >&2
  exit 1
fi
offered=$(bash -c 'source "$1"; COMP_WORDS=(credbox request --k); COMP_CWORD=2; _credbox; echo "${COMPREPLY[*]}"' _ "$completion")
if [ "$offered" != "--key" ]; then
  echo "the completion offered '$offered' for 'credbox request --k'" >&2
  exit 1
fi

echo "--- renewal units, disabled"
for unit in credbox-renew.service credbox-renew.timer; do
  [ -f "/lib/systemd/system/$unit" ] || { echo "the credbox package does not ship $unit" >&2; exit 1; }
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/credbox-renew.timer /lib/systemd/system/credbox-renew.service
fi
if [ -e /etc/systemd/system/timers.target.wants/credbox-renew.timer ]; then
  echo "installing the package enabled credbox-renew.timer" >&2
  exit 1
fi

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
