#!/usr/bin/env bash
# Installs what is missing, builds the lab configuration and runs every test; the whole suite is
# followed by the fuzz check (scripts/fuzz.sh --ci: every fuzz target for 30 s from its seeds).
# Usage: scripts/test.sh [ctest arguments...]   (e.g. -R tst_portpool; with arguments, or with
# OVRA_SKIP_FUZZ=1, the fuzz check is left out)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_BUILD_DIR:-$root/build-lab}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
status=0
# The tests run one at a time: several share the lab's fixed loopback port and namespaces.
ctest --output-on-failure --timeout 900 "$@" || status=$?
if (($# == 0)) && [[ ${OVRA_SKIP_FUZZ:-0} != 1 ]]; then
    echo "Fuzz check: every target for 30 s from its seed corpus"
    "$root/scripts/fuzz.sh" --ci || status=1
fi
exit $status
