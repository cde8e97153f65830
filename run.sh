#!/bin/sh
# Installs what is missing, builds a Release node into build/, installs it into
# the node folder ~/kelto-node/ and starts it there. The node keeps its
# settings, keys, chain files and logs beside its program file: there they
# are out of the checkout, where `rm -rf build` or `git clean -xdf` would
# delete the node's identity and chain. The node is built without an update
# address, so it checks no updates (see "Updates" in README.md for a build
# that does).
set -e
cd "$(dirname "$0")"
./packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF -DKELTO_UPDATES_REF= >/dev/null
cmake --build build --target kelto -j "$(nproc)"
node="${HOME:?HOME is not set}/kelto-node"
# Private from the start: it will hold private keys. An existing folder keeps
# its files.
[ -d "$node" ] || mkdir -m 0700 "$node"
# A new name renamed over the old, so that a node still running from the
# folder keeps its program file whole.
cp build/kelto "$node/.kelto.new"
mv -f "$node/.kelto.new" "$node/kelto"
exec "$node/kelto" "$@"
