#!/bin/sh
# Runs a command with KAPUBAPPDATADIR and KATAVTMPSHAREDFILEDIR pointing into
# a fresh temporary directory, which is removed afterwards, so that the
# library never touches the machine's own store.
#   run_isolated.sh COMMAND [ARGUMENT...]
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/kacredbox-abi-XXXXXX")
trap 'rm -rf "$dir"' EXIT
KAPUBAPPDATADIR=$dir/appdata/
KATAVTMPSHAREDFILEDIR=$dir/shared
export KAPUBAPPDATADIR KATAVTMPSHAREDFILEDIR
"$@"
