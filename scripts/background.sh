# Sourced by scripts that run the agent and its companions in the background inside a private
# namespace: a work folder, the background processes ended and the folder removed on exit, and a
# bounded wait for a line in a file. Needs $1 = the work folder's name prefix.
work=$(mktemp -d "/tmp/$1.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits for a line matching $2 in file $1, at most $3 tenths of a second (default 100); on time-out
# prints the file and fails.
wait_for_line() {
    for _ in $(seq "${3:-100}"); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$(basename "$0"): '$2' did not appear in $1:" >&2
    cat "$1" >&2
    return 1
}
