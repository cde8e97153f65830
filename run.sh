#!/bin/sh
# Installs what is missing, builds a Release node into build/ and starts it.
set -e
cd "$(dirname "$0")"
./packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF >/dev/null
cmake --build build --target kelto -j "$(nproc)"
exec build/kelto "$@"
