#!/bin/sh
# Installs what is missing, checks the locking with clang's thread-safety
# analysis (build-clang/: the program, and the tests compiled but not run),
# fuzzes every parser of untrusted bytes for a few seconds each (build-fuzz/,
# clang with libFuzzer and the sanitizers), builds with the sanitizers into
# build-test/ and runs every test.
set -e
cd "$(dirname "$0")"
./packages.sh
# Every build here asks a loopback address for updates: a closed port, or the
# updater tests' own server in a private network namespace.
UPDATES="-DKELTO_UPDATES_REF=http://127.0.0.1:9/kelto-updates.json -DKELTO_UPDATES_CAINFO="
cmake -S . -B build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DKELTO_BUILD_TESTS=ON -DKELTO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" $UPDATES
cmake --build build-clang -j "$(nproc)"

# Each target first runs every input of its corpus, fuzz/corpus/<target>/, so
# an input that once made it crash, added there, is checked on every run. New
# inputs it finds go to build-fuzz/corpus/, crashes to build-fuzz/crashes/.
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DKELTO_FUZZ=ON -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF $UPDATES
cmake --build build-fuzz -j "$(nproc)"
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
for src in fuzz/*.cpp; do
  target=$(basename "$src" .cpp)
  mkdir -p "build-fuzz/corpus/$target" build-fuzz/crashes
  echo "fuzzing $target for $FUZZ_SECONDS s"
  if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$target-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
      > "build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz_$target failed; its input is in build-fuzz/crashes/ (add it to fuzz/corpus/$target/ once fixed)"
    exit 1
  fi
done

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=ON -DKELTO_BUILD_BENCH=OFF $UPDATES
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)"
