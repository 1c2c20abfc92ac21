#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each for a while on its
# seed corpus, at the lowest priority. New inputs collect in build-fuzz/fuzz/corpus/NAME, crashes
# in build-fuzz/fuzz/artifacts/. Prints one line per target: executions, corpus size, outcome.
# Usage: scripts/fuzz.sh [--seconds N] [--runs N] [--ci] [TARGET...]   (default 60 s, every target)
#   --runs N  also stop a target after N executions
#   --ci      the check CI runs: every target for 30 s (unless --seconds) from its seeds alone,
#             new inputs thrown away; any failure prints the input and its report and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=
runs=-1
ci=0
targets=()
while (($#)); do
    case $1 in
        --seconds) seconds=${2-}; shift 2 || { echo "fuzz.sh: --seconds needs a value" >&2; exit 2; } ;;
        --runs) runs=${2-}; shift 2 || { echo "fuzz.sh: --runs needs a value" >&2; exit 2; } ;;
        --ci) ci=1; shift ;;
        -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
seconds=${seconds:-$((ci ? 30 : 60))}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2; }
[[ $runs =~ ^(-1|[0-9]+)$ ]] || { echo "fuzz.sh: --runs needs a whole number" >&2; exit 2; }
"$root/scripts/deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOVRA_LAB=ON -DOVRA_FUZZ=ON >/dev/null
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
for t in "${targets[@]}"; do
    [[ -f $root/fuzz/$t.cpp ]] || { echo "fuzz.sh: no target $t in fuzz/" >&2; exit 2; }
done
nice -n 19 cmake --build "$build" --target "${targets[@]}"
failed=0
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp
artifacts=$build/fuzz/artifacts
scratch=
if ((ci)); then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # Only this run's failures.
    artifacts=$build/fuzz/ci-artifacts
    rm -rf "$artifacts"
fi
for t in "${targets[@]}"; do
    if ((ci)); then
        work=$scratch/$t
    else
        work=$build/fuzz/corpus/$t
    fi
    mkdir -p "$work" "$artifacts"
    log=$build/fuzz/$t.log
    ((ci)) && log=$build/fuzz/ci-$t.log
    status=ok
    start=$SECONDS
    nice -n 19 "$build/bin/$t" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
        "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || { status="FAILED (see $log)"; failed=1; }
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "$t: $execs executions in $((SECONDS - start)) s, corpus $(ls "$work" | wc -l) new + $(ls "$root/fuzz/corpus/$t" | wc -l) seeds: $status"
    if [[ $status != ok ]] && ((ci)); then
        # CI keeps no build tree: the report and the failing input go to the output.
        grep -v '^#[0-9]' "$log" | tail -n 60
        for a in "$artifacts/$t-"*; do
            [[ -f $a ]] && echo "input $(basename "$a") (base64): $(head -c 4096 "$a" | base64 -w0)"
        done
    fi
done
exit $failed
