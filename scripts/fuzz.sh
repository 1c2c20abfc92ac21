#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each for a while on its
# seed corpus, at the lowest priority. New inputs collect in build-fuzz/fuzz/corpus/NAME, crashes
# in build-fuzz/fuzz/artifacts/. Prints one line per target: executions, corpus size, outcome.
# Usage: scripts/fuzz.sh [--seconds N] [TARGET...]   (default 60 s, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=60
targets=()
while (($#)); do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2; }
"$root/scripts/deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVRA_LAB=ON -DOVRA_FUZZ=ON >/dev/null
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
nice -n 19 cmake --build "$build" --target "${targets[@]}"
failed=0
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp
for t in "${targets[@]}"; do
    work=$build/fuzz/corpus/$t
    mkdir -p "$work" "$build/fuzz/artifacts"
    log=$build/fuzz/$t.log
    status=ok
    nice -n 19 "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$t-" \
        "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || { status="FAILED (see $log)"; failed=1; }
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "$t: $runs executions in ${seconds} s, corpus $(ls "$work" | wc -l) new + $(ls "$root/fuzz/corpus/$t" | wc -l) seeds: $status"
done
exit $failed
