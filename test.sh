#!/bin/sh
# Installs what is missing, checks the locking with clang's thread-safety
# analysis (build-clang/, the program only), builds with the sanitizers into
# build-test/ and runs every test.
set -e
cd "$(dirname "$0")"
./packages.sh
# Every build here asks a loopback address for updates: a closed port, or the
# updater tests' own server in a private network namespace.
UPDATES="-DKELTO_UPDATES_REF=http://127.0.0.1:9/kelto-updates.json -DKELTO_UPDATES_CAINFO="
cmake -S . -B build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" $UPDATES
cmake --build build-clang -j "$(nproc)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=ON -DKELTO_BUILD_BENCH=OFF $UPDATES
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)"
