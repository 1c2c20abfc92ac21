# Shell helpers shared by the lab scripts (sourced, not run).

# Waits (bounded, 10 s) for a line matching $2 in file $1; on time-out shows the file.
wait_for_line() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$(basename "$0"): '$2' did not appear in $1:" >&2; cat "$1" >&2; return 1
}
