# Shell helpers shared by the lab scripts (sourced, not run).

# Waits (bounded, 10 s) for a line matching $2 in file $1; on time-out shows the file.
wait_for_line() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$(basename "$0"): '$2' did not appear in $1:" >&2; cat "$1" >&2; return 1
}

# Makes the work folder $work (/tmp/$1.XXXXXX) and arranges that on exit every process listed in
# $pids is ended and waited for and the folder removed.
start_background_work() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    pids=()
    trap stop_background_work EXIT INT TERM
}
stop_background_work() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
