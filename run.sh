#!/bin/sh
# Installs what is missing, builds a Release node into build/ and starts it.
# The node is built without an update address, so it checks no updates (see
# "Updates" in README.md for a build that does).
set -e
cd "$(dirname "$0")"
./packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF -DKELTO_UPDATES_REF= >/dev/null
cmake --build build --target kelto -j "$(nproc)"
exec build/kelto "$@"
