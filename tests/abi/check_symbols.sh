#!/usr/bin/env bash
# Compares the dynamic symbol table of the shared object with the list of
# symbols it may export.
#   check_symbols.sh NM LIBRARY LIST
# Fails on an exported symbol that the list does not name (stray std:: or
# template instantiations, member functions), on a missing
# GetCertificateRepo, and on a listed symbol that the object defines but
# keeps local (a version-script entry that does not match).
set -euo pipefail
nm=$1
library=$2
list=$3

names() { awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u; }
show() { while read -r symbol; do echo "  $symbol  ($(echo "$symbol" | c++filt 2>/dev/null || true))"; done; }

allowed=$(grep -v -e '^#' -e '^[[:space:]]*$' "$list" | sort -u)
exported=$("$nm" -D --defined-only --format=posix "$library" | names)
# The full symbol table, local symbols included; empty for a stripped object.
defined=$("$nm" --defined-only --format=posix "$library" 2>/dev/null | names || true)

status=0
unexpected=$(comm -13 <(echo "$allowed") <(echo "$exported"))
if [ -n "$unexpected" ]; then
  echo "exported but not allowed:"
  echo "$unexpected" | show
  status=1
fi
if ! grep -qx 'GetCertificateRepo' <<<"$exported"; then
  echo "GetCertificateRepo is not exported"
  status=1
fi
kept_local=$(comm -12 <(echo "$allowed") <(comm -23 <(echo "$defined") <(echo "$exported")))
if [ -n "$kept_local" ]; then
  echo "in the object but not exported:"
  echo "$kept_local" | show
  status=1
fi

echo "$(echo "$exported" | grep -c .) symbols exported, $(echo "$allowed" | grep -c .) allowed"
exit $status
