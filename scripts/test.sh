#!/usr/bin/env bash
# Installs what is missing, builds the lab configuration and runs every test.
# Usage: scripts/test.sh [ctest arguments...]   (e.g. -R tst_portpool)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_BUILD_DIR:-$root/build-lab}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
# The tests run one at a time: several share the lab's fixed loopback port and namespaces.
ctest --output-on-failure --timeout 900 "$@"
