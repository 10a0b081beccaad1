#!/usr/bin/env bash
# Installs, on Debian 12 as root, everything the build and the tests need:
# the native toolchain and libraries, the armhf cross toolchain with armhf
# OpenSSL and GoogleTest, qemu-user to run the target's tests, and clang for
# the fuzzers; ninja and ccache, which scripts/test-all.sh builds with; e2fsprogs
# and mount for the tests on an ext4 image; hostapd, eapol_test and
# wpa_supplicant for the EAP-TLS test; man-db and lintian for the packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build ccache pkg-config file python3 openssl ca-certificates \
  libssl-dev libgtest-dev libbenchmark-dev uuid-dev locales valgrind \
  clang libclang-rt-14-dev man-db lintian \
  g++-arm-linux-gnueabihf libc6-dev-armhf-cross libssl-dev:armhf libgtest-dev:armhf \
  libbenchmark-dev:armhf uuid-dev:armhf \
  qemu-user binutils-arm-linux-gnueabihf \
  hostapd eapoltest wpasupplicant iproute2 network-manager \
  e2fsprogs mount util-linux >/dev/null

# A UTF-8 locale for the tests of locale-dependent conversions.
if ! locale -a 2>/dev/null | grep -qi '^en_US.utf8$'; then
  sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
  locale-gen >/dev/null
fi
