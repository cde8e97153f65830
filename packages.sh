#!/bin/sh
# Installs the Debian packages the build needs; apt-get update runs only when
# something is missing. ca-certificates lets the updater verify an https
# address on a minimal machine; libclang-rt-14-dev holds the run time of libFuzzer
# (the fuzz build, test.sh) and of the sanitizers under clang.
set -e
PACKAGES="cmake g++ clang libclang-rt-14-dev make pkg-config libsecp256k1-dev libssl-dev libasio-dev libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev ca-certificates libzip-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "Installing:$missing"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
