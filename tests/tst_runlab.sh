#!/usr/bin/env bash
# The newcomer's path: scripts/run-lab.sh starts the simulator and the agent together, the agent
# finds the kill switches clear and starts working, and both stop at the end. Without the
# simulator the agent says the kill-switch service is unreachable and how long it pauses.
# Usage: tst_runlab.sh BUILD_DIR      (exit 77: skipped, with the reason on standard output)
set -euo pipefail
build=$(cd "${1:?usage: tst_runlab.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -q '^OVRA_LAB:BOOL=ON' "$build/CMakeCache.txt" || { echo "SKIP: $build is not a lab build"; exit 77; }
if [ "$(id -u)" -eq 0 ]; then probe=(--net --mount); else probe=(--net --mount --map-root-user); fi
unshare "${probe[@]}" true 2>/dev/null || { echo "SKIP: cannot create a network namespace (unshare)"; exit 77; }

work=$(mktemp -d /tmp/ovra-runlab.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "--- run-lab.sh --seconds 20"
start=$(date +%s)
OVRA_BUILD_DIR=$build OVRA_RUNLAB_DIR=$work/run bash "$source_dir/scripts/run-lab.sh" --no-build --seconds 20 \
    >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "run-lab.sh exited with $?"; }
elapsed=$(($(date +%s) - start))
grep "^run-lab.sh:" "$work/out"
((elapsed < 60)) || fail "run-lab.sh --seconds 20 took ${elapsed} s"
grep -q "Control channel enabled: true" "$work/out" || { cat "$work/out" >&2; fail "the agent did not start working"; }
! grep -q "unreachable" "$work/out" || fail "the agent did not reach the simulator: $(grep unreachable "$work/out")"
# Nothing it started is left running.
! pgrep -f "$work/run" >/dev/null || fail "processes of the run are still alive"
echo "agent woke up and polled the simulator; everything stopped after ${elapsed} s"

echo "--- zova -d alone: the kill-switch line says what happened"
mkdir -p "$work/alone"
set +e
HOME=$work/alone XDG_CONFIG_HOME=$work/alone unshare "${probe[@]}" sh -c \
    "ip link set lo up; timeout 10 '$build/bin/zova' -d" >"$work/alone.log" 2>&1
set -e
line=$(grep -m1 "^kill-switch service at http://127.0.0.1:[0-9]*/vykkillswitch/.* unreachable: pausing [0-9]* s as a precaution$" \
    "$work/alone.log") || { cat "$work/alone.log" >&2; fail "no line says the kill-switch service is unreachable"; }
echo "log: $line"
pause=$(sed -E 's/.*pausing ([0-9]+) s.*/\1/' <<<"$line")
((pause >= 60 && pause <= 1200)) || fail "pause of $pause s is outside 60..1200"
grep -q "scripts/run-lab.sh" "$work/alone.log" || fail "the lab build does not say how to start the simulator"
echo PASS
