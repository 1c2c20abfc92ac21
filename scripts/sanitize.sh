#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/ and
# runs the tests under them; any finding fails the test it happens in. Extra arguments go to
# CTest, to run a subset: scripts/sanitize.sh -R 'tst_reflector|tst_udpstream'
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_SANITIZE_BUILD_DIR:-$root/build-sanitize}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON -DOVRA_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
# Leaks are not checked: Qt keeps process-lifetime allocations that would drown the real ones.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Sanitized code runs slower; time limits inside the tests are left as they are, but Qt Test's own
# guard of five minutes per test function is too short for the load tests (1000 test runs in one
# function) and stops them mid-way.
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-900000}
# The tests run one at a time: several share the lab's fixed loopback port and namespaces.
ctest --output-on-failure --timeout 1800 "$@"
