#!/bin/sh
# Installs what is missing, builds with the sanitizers into build-test/ and runs every test.
set -e
cd "$(dirname "$0")"
./packages.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=ON -DKELTO_BUILD_BENCH=OFF
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)"
