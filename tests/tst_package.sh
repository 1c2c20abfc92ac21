#!/usr/bin/env bash
# The Debian package, checked the way an operator meets it: it builds; it holds what it should;
# unpacked into a throwaway root, its programs start with their libraries found; its units,
# desktop entries and the package itself pass systemd-analyze, desktop-file-validate and
# lintian; and the installed agent, started the way its unit says (own user, CAP_NET_RAW as
# its only capability), pings 127.0.0.1 and posts the result to the local cloud simulator in a
# namespace that has only loopback, while without the capability its ping is refused with a
# clear log line.
# Usage: tst_package.sh BUILD_DIR      (exit 77: skipped, with the reason on standard output)
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

if [ "${1:-}" = --inside ]; then
    shift
    inside=1
else
    inside=0
fi
build=$(cd "${1:?usage: tst_package.sh BUILD_DIR}" && pwd)

app=usr/libexec/ovra-network-test
port=$(sed -n 's/^OVRA_LAB_HTTP_PORT:STRING=//p' "$build/CMakeCache.txt")

# ---------------------------------------------------------------------------------------------
# Inside a private network and mount namespace: only loopback, the simulator, the agent.
# Arguments after --inside: BUILD_DIR WORK ROOT
if ((inside)); then
    work=$2 root=$3
    # /etc of this namespace is an overlay: the maintainer script's user exists only here.
    mkdir -p "$work/etc-upper" "$work/etc-work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
    printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
    mount --bind "$work/resolv.conf" /etc/resolv.conf
    ip link set lo up
    # ICMP datagram sockets closed to every group: the agent has only its raw-socket capability.
    sysctl -q -w net.ipv4.ping_group_range="1 0"

    unit=$root/usr/lib/systemd/system/ovra-network-test.service
    setting() { sed -n "s/^$1=//p" "$unit"; }
    user=$(setting User)
    step "postinst configure (twice) creates the unit's user $user and enables nothing"
    getent passwd "$user" >/dev/null && echo "($user exists already: the package is installed here)"
    dpkg-deb -e "$deb" "$work/control"
    sh -e "$work/control/postinst" configure && sh -e "$work/control/postinst" configure ||
        fail "postinst configure failed"
    uid=$(id -u "$user") gid=$(id -g "$user") || fail "postinst did not create $user"
    getent passwd "$user" | grep -q ':/usr/sbin/nologin$' || fail "$user can log in: $(getent passwd "$user")"
    ((uid < 1000)) || fail "$user is not a system user (uid $uid)"
    ! find "$work/etc-upper" -name '*.wants' -o -name 'ovra-*.service' | grep . ||
        fail "postinst enabled a unit"
    echo "$(getent passwd "$user")"
    caps=$(setting AmbientCapabilities)
    [ "$caps" = CAP_NET_RAW ] || fail "the unit grants $caps, not CAP_NET_RAW alone"
    [ "$(setting CapabilityBoundingSet)" = CAP_NET_RAW ] || fail "the unit's bounding set is not CAP_NET_RAW"
    [ "$(setting NoNewPrivileges)" = yes ] || fail "the unit allows new privileges"
    cwd=$root$(setting WorkingDirectory)
    exec_start=$(setting ExecStart)
    [ "$exec_start" = "/$app/zova -d" ] || fail "unexpected ExecStart: $exec_start"

    # As under ProtectSystem=strict: the installed files are read-only; only the state is not.
    mount --bind "$root" "$root"
    mount -o remount,bind,ro "$root"
    ! touch "$root/$app/probe" 2>/dev/null || fail "the installed tree is still writable"

    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

    "$root/$app/ovra-cloudsim" --listen 127.0.0.1 --port "$port" >"$work/cloudsim.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q "listening on" "$work/cloudsim.out" && break; sleep 0.1; done
    grep -q "listening on" "$work/cloudsim.out" || fail "ovra-cloudsim did not start: $(cat "$work/cloudsim.out")"

    sim() { python3 "$work/sim.py" "$port" "$@"; }
    cat >"$work/sim.py" <<'PY'
import datetime, json, sys, urllib.request, uuid
port, action = sys.argv[1], sys.argv[2]
base = "http://127.0.0.1:%s" % port
if action == "queue":                      # queue one TST_ICMPPING to 127.0.0.1, print its id
    now = datetime.datetime.now(datetime.timezone.utc)
    iso = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
    rid = "pkg-" + uuid.uuid4().hex[:8]
    item = {"id": rid, "testCode": str(uuid.uuid4()), "requestType": "IMMEDIATE",
            "executionState": "REQUESTED", "timestamp": iso(now), "dateStart": iso(now),
            "dateEnd": iso(now + datetime.timedelta(hours=1)), "request": "TST_ICMPPING",
            "arguments": "127.0.0.1", "period": 0, "requestTestNote": "package test"}
    req = urllib.request.Request(base + "/_sim/requests", data=json.dumps([item]).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=5).read()
    print(rid)
else:                                      # "state RID": execution states and icmpping results
    rid = sys.argv[3]
    log = json.load(urllib.request.urlopen(base + "/_sim/log", timeout=5))
    states = [json.loads(e.get("body") or "{}").get("executionState") for e in log
              if e["method"] == "PUT" and "/requests/%s/" % rid in e["path"]]
    results = [json.loads(e.get("body") or "{}") for e in log
               if e["method"] == "POST" and e["path"] == "/viredudo/icmpping/"]
    print(json.dumps({"states": states, "results": results}))
PY

    # Starts the installed agent as its unit does: its user and group, no supplementary groups,
    # CAP_NET_RAW (or nothing) as ambient, inheritable and bounding set, no new privileges,
    # the state directory as HOME and settings directory, the program's directory as cwd.
    start_agent() {
        local caps=$1 log=$2
        mkdir -p "$work/state/CalvexInc"
        printf '[General]\nverbose=true\n' >"$work/state/CalvexInc/Ovra Network Test.conf"
        chown -R "$uid:$gid" "$work/state"
        (cd "$cwd" && exec setpriv --reuid="$uid" --regid="$gid" --clear-groups \
            --inh-caps="-all$caps" --ambient-caps="-all$caps" --bounding-set="-all$caps" --no-new-privs \
            env -i PATH=/usr/bin:/bin HOME="$work/state" XDG_CONFIG_HOME="$work/state" \
            "$root/$app/zova" -d) >"$log" 2>&1 &
        agent=$!
        pids+=($agent)
    }
    stop_agent() { kill "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; }
    # Waits up to $1 s for the Python condition $2 over the "state" answer (s).
    wait_state() {
        local seconds=$1 cond=$2 rid=$3
        for _ in $(seq $((seconds * 2))); do
            sim state "$rid" | python3 -c "import json,sys; s=json.load(sys.stdin); sys.exit(0 if ($cond) else 1)" \
                && return 0
            sleep 0.5
        done
        return 1
    }

    step "installed agent with CAP_NET_RAW pings 127.0.0.1 and posts the result"
    rid=$(sim queue)
    start_agent ",+net_raw" "$work/agent-cap.log"
    sleep 1
    status=$(cat "/proc/$agent/status")
    for field in CapAmb CapEff CapPrm CapBnd; do
        grep -q "^$field:[[:space:]]*0000000000002000$" <<<"$status" ||
            fail "$field is not CAP_NET_RAW alone: $(grep "^$field" <<<"$status")"
    done
    grep -q "^Uid:[[:space:]]*$uid[[:space:]]" <<<"$status" || fail "agent does not run as uid $uid"
    grep -q "^NoNewPrivs:[[:space:]]*1" <<<"$status" || fail "agent runs without no_new_privs"
    if ! wait_state 60 'len(s["results"]) >= 1' "$rid"; then
        cat "$work/agent-cap.log" >&2
        fail "no icmpping result posted within 60 s: $(sim state "$rid")"
    fi
    stop_agent
    sim state "$rid" | python3 -c '
import json, sys
s = json.load(sys.stdin)
r = s["results"][0]
print("posted:", {k: r[k] for k in sorted(r) if not isinstance(r[k], (dict, list))})
print("execution states:", s["states"])
' || fail "cannot read the posted result"
    grep -q "Initialized ICMP Ping Service using a raw ICMP socket" "$work/agent-cap.log" ||
        fail "agent did not use the raw ICMP socket: $(grep -i icmp "$work/agent-cap.log" | head -3)"

    step "installed agent without the capability: ping refused with a clear log line"
    rid=$(sim queue)
    start_agent "" "$work/agent-nocap.log"
    if ! wait_state 60 'len(s["states"]) >= 1' "$rid"; then
        cat "$work/agent-nocap.log" >&2
        fail "the agent never answered the second request: $(sim state "$rid")"
    fi
    sleep 3
    stop_agent
    line=$(grep -m1 "ICMP Ping will not work" "$work/agent-nocap.log") ||
        { cat "$work/agent-nocap.log" >&2; fail "no log line says why ICMP ping cannot work"; }
    echo "log: $line"
    for part in "ping_group_range" "CAP_NET_RAW"; do
        grep -q "$part" <<<"$line" || fail "the refusal line does not name $part"
    done
    results=$(sim state "$rid" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["results"]))')
    [ "$results" = 1 ] || fail "a refused ping posted a result (results now: $results)"
    echo "execution states: $(sim state "$rid" | python3 -c 'import json,sys; print(json.load(sys.stdin)["states"])')"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, another user, capabilities)"
missing=()
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate systemd-analyze setpriv \
            unshare ip sysctl python3 ldd file; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || skip "missing tools: ${missing[*]} (scripts/deps.sh installs them)"
grep -q '^OVRA_LAB:BOOL=ON' "$build/CMakeCache.txt" ||
    skip "the agent run needs a lab build (-DOVRA_LAB=ON); $build is not one"

work=$(mktemp -d /tmp/ovra-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

step "cpack -G DEB"
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
grep -A9 "Deployment values" "$work/cpack.log" | sed 's/^/  /'
deb=$(ls "$work"/out/ovra-network-test_*.deb)
tools=$(ls "$work"/out/ovra-network-test-tools_*.deb)

step "dpkg-deb -c and the control fields"
dpkg-deb -c "$deb" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }' | sed 's#^\./#/#' >"$work/contents"
for path in /usr/bin/ovra-run /usr/bin/ovra-reflector "/usr/bin/zova -> ../libexec/ovra-network-test/zova" \
            /$app/zova /$app/lang/zova_en /$app/lang/zova_de \
            /usr/lib/systemd/system/ovra-network-test.service /usr/lib/systemd/system/ovra-reflector.service \
            /etc/default/ovra-reflector /etc/xdg/autostart/ovra-network-test.desktop \
            /usr/share/applications/ovra-network-test.desktop \
            /usr/share/icons/hicolor/scalable/apps/ovra-network-test.svg \
            /usr/share/man/man1/zova.1.gz /usr/share/doc/ovra-network-test/copyright \
            /usr/share/doc/ovra-network-test/changelog.gz /usr/share/doc/ovra-network-test/deployment.txt; do
    grep -qxF "$path" "$work/contents" || fail "package lacks $path"
done
! grep -E 'ovra-cloudsim|^/usr/local|^/opt' "$work/contents" || fail "unexpected files in the agent package"
tools_contents=$(dpkg-deb -c "$tools")
grep -q "\./$app/ovra-cloudsim$" <<<"$tools_contents" || fail "tools package lacks ovra-cloudsim"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser ca-certificates libqt5core5a libqt5network5 libqt5gui5 libqt5widgets5; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "Depends: $depends"
postinst=$(dpkg-deb -I "$deb" postinst | grep -v "^[[:space:]]*#")
grep -q "adduser" <<<"$postinst" || fail "postinst does not create the service user"
! grep -Eq "systemctl (enable|start)|deb-systemd-invoke start" <<<"$postinst" ||
    fail "postinst enables or starts a service"

step "dpkg -x into a throwaway root: programs start, libraries found"
root=$work/root
dpkg -x "$deb" "$root"
dpkg -x "$tools" "$root"
chmod 755 "$root"
for program in "$root/$app/zova" "$root/usr/bin/ovra-run" "$root/usr/bin/ovra-reflector" "$root/$app/ovra-cloudsim"; do
    if ldd "$program" | grep -q "not found"; then
        fail "$program: $(ldd "$program" | grep "not found" | tr -s '\t ' ' ')"
    fi
done
"$root/usr/bin/zova" -x || fail "zova -x (through the /usr/bin link) exited with $?"
"$root/usr/bin/ovra-reflector" --help >/dev/null || fail "ovra-reflector --help failed"
"$root/usr/bin/ovra-run" --help >/dev/null 2>&1 || fail "ovra-run --help failed"
echo "zova -x: exit 0; ldd: every library found"

step "systemd-analyze verify on both units"
# The root needs the system's own targets for the units' dependencies.
mkdir -p "$work/units/usr/lib/systemd/system" "$work/units/etc/systemd/system"
cp -r /usr/lib/systemd/system/. "$work/units/usr/lib/systemd/system/"
cp -r "$root/." "$work/units/"
man_option=()
command -v man >/dev/null || man_option=(--man=no)
out=$(MANPATH="$work/units/usr/share/man" systemd-analyze verify "${man_option[@]}" --root="$work/units" \
    "$work/units/usr/lib/systemd/system/ovra-network-test.service" \
    "$work/units/usr/lib/systemd/system/ovra-reflector.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify reported: $out"
echo "both units verified"

step "desktop-file-validate on both desktop entries"
out=$(desktop-file-validate "$root/usr/share/applications/ovra-network-test.desktop" \
    "$root/etc/xdg/autostart/ovra-network-test.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate reported: $out"
echo "both desktop entries valid"

step "lintian"
# Exit 0: no errors; 1: errors found; anything else: lintian itself failed.
rc=0
lintian --tag-display-limit 0 "$deb" "$tools" >"$work/lintian.out" 2>&1 || rc=$?
grep -E '^[EW]: ' "$work/lintian.out" || true
case $rc in
    0) ;;
    1) fail "lintian reports errors" ;;
    *) fail "lintian did not run (exit $rc): $(cat "$work/lintian.out")" ;;
esac
echo "lintian: no errors"

# The user, the network and /etc exist only in a namespace: the machine is left alone.
deb=$deb unshare --net --mount bash "$0" --inside "$build" "$work" "$root"
echo "PASS"
