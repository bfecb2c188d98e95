#!/bin/bash
# Matches from a machine to a collector through two real rsyslogd, in a
# network namespace of the test's own with only the loopback device up.
# The agent takes `printer --json | logger -t vigilog` from a socket that
# stands for the machine's /dev/log and forwards with service/rsyslog/
# agent.conf (omfwd over TCP, a disk-assisted queue); the collector receives
# with service/rsyslog/collector.conf (imtcp, a file per host).  Only the
# addresses, the port and the paths are put in for the test.  Checked: every
# record arrives once, whole and in order, and parses to the same JSON, field
# by field, as the printer wrote; then the same while the collector is down
# for 5 s with matches coming, and when it is back.  The same again over
# RELP (omrelp and imrelp in their place, as the README says) where Debian's
# rsyslog-relp is installed.  The README shows the two files as they are.
#   rsyslog_test.sh BUILD_DIR
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
build=$(cd "$1" && pwd) || exit 1
src=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
PATH=$PATH:/usr/sbin:/sbin

if [ -z "${VIGILOG_RSYSLOG_NETNS:-}" ]; then
  # The README shows both files as they are, each line indented by 4.
  for c in agent collector; do
    shown=$(sed 's/^/    /; s/ *$//' "$src/service/rsyslog/$c.conf")
    readme=$(cat "$src/README.md")
    [[ $readme == *"$shown"* ]] || { echo "FAIL README.md does not show service/rsyslog/$c.conf as it is"; exit 1; }
  done
  for t in rsyslogd logger ip ss unshare python3; do
    command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (tools/setup-deps test installs it)"
  done
  # A network namespace of its own: as root, or as root of a user namespace.
  if unshare --net true 2>/dev/null; then
    VIGILOG_RSYSLOG_NETNS=1 exec unshare --net bash "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    VIGILOG_RSYSLOG_NETNS=1 exec unshare --user --map-root-user --net bash "$0" "$@"
  fi
  skip "no network namespace can be made here (unshare --net)"
fi

fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
ip link set lo up || { echo "FAIL ip link set lo up"; exit 1; }
[ "$(ip -o link show | grep -vc ': lo:')" = 0 ] || { echo "FAIL a device other than lo: $(ip -o link show)"; exit 1; }

w=$(mktemp -d /tmp/rsyslog-test.XXXXXX) || exit 1
chmod 755 "$w"
port=10514
agent_pid= collector_pid= overseer_pid= printer_pid= shipper_pid=

alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do alive "$1" || return 0; sleep 0.1; done
  ! alive "$1"
}
# Ends process $1 (or group -$1 with "group"): SIGTERM, then SIGKILL.
stop() {
  local pid=$1 target=$1
  [ -n "$pid" ] && alive "$pid" || return 0
  [ "${2:-}" = group ] && target=-$pid
  kill -TERM -- "$target" 2>/dev/null
  wait_gone "$pid" 50 || kill -KILL -- "$target" 2>/dev/null
  wait_gone "$pid" 20
}
stop_all() {
  if [ -n "$overseer_pid" ] && alive "$overseer_pid"; then
    "$build/interp" --timeout 3 shutdown >/dev/null 2>&1
    wait_gone "$overseer_pid" 30 || kill -KILL -- "-$overseer_pid" 2>/dev/null
  fi
  stop "$printer_pid"
  stop "$shipper_pid" group
  stop "$agent_pid"
  stop "$collector_pid"
  agent_pid= collector_pid= overseer_pid= printer_pid= shipper_pid=
}
trap 'stop_all; rm -rf "$w"' EXIT
trap 'exit 130' INT TERM HUP

# Waits up to $3 tenths of a second for file $1 to hold $2 lines.
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
wait_lines() {
  local i
  for ((i = 0; i < $3; i++)); do [ "$(lines "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  [ "$(lines "$1")" -ge "$2" ]
}
ready() {  # waits up to 10 s for "$@" to succeed
  local i
  for ((i = 0; i < 100; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { [ -n "$(ss -Hltn "sport = :$port")" ]; }

# Appends the matched lines $2..$3 to file $1: quotes, a backslash, a tab,
# UTF-8, and every 50th with 2000 bytes of text.
append() {
  local i long
  long=$(printf '%02000d' 0)
  for ((i = $2; i <= $3; i++)); do
    if ((i % 50 == 0)); then
      printf 'erro %d: "%s"\n' "$i" "$long"
    else
      printf 'erro %d: "aspas" \\barra\\ tab\tligação falhou €\n' "$i"
    fi
  done >>"$1"
}

# scenario tcp|relp: the whole way, over the shipped configuration (tcp), or
# over it with RELP's modules in place of omfwd and imtcp (relp).
scenario() {
  local proto=$1 d=$w/$1 c out b total=300
  local fails_before=$fails
  mkdir -p "$d/agent" "$d/collector" "$d/collected"
  # The configuration as shipped, with the test's address, port and paths.
  sed -e "s|target=\"logs.example.org\" port=\"514\"|target=\"127.0.0.1\" port=\"$port\"|" \
    "$src/service/rsyslog/agent.conf" >"$d/agent-vigilog.conf"
  sed -e "s|port=\"514\"|port=\"$port\" address=\"127.0.0.1\"|" -e "s|/var/log/vigilog/|$d/collected/|" \
    "$src/service/rsyslog/collector.conf" >"$d/collector-vigilog.conf"
  grep -q "target=\"127.0.0.1\" port=\"$port\"" "$d/agent-vigilog.conf" || { echo "FAIL agent.conf: no target to put in"; exit 1; }
  grep -q "address=\"127.0.0.1\"" "$d/collector-vigilog.conf" && grep -q "$d/collected/" "$d/collector-vigilog.conf" ||
    { echo "FAIL collector.conf: no port or path to put in"; exit 1; }
  if [ "$proto" = relp ]; then
    # As the README says: omrelp in place of omfwd (no protocol=), imrelp in
    # place of imtcp.
    sed -i -e '1i module(load="omrelp")' -e 's|type="omfwd" \(.*\) protocol="tcp"|type="omrelp" \1|' "$d/agent-vigilog.conf"
    sed -i -e 's|imtcp|imrelp|g' "$d/collector-vigilog.conf"
    grep -q 'type="omrelp"' "$d/agent-vigilog.conf" || { echo "FAIL agent.conf: no omfwd action to make omrelp"; exit 1; }
  fi
  cat >"$d/agent.conf" <<EOF
global(workDirectory="$d/agent" localHostname="host-a")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$d/log.sock" RateLimit.Interval="0")
include(file="$d/agent-vigilog.conf")
EOF
  cat >"$d/collector.conf" <<EOF
global(workDirectory="$d/collector")
include(file="$d/collector-vigilog.conf")
EOF
  for c in agent collector; do
    out=$(rsyslogd -N1 -f "$d/$c.conf" 2>&1) || { echo "FAIL $proto: rsyslogd -N1 $c.conf: $out"; exit 1; }
  done

  start_collector() {
    rsyslogd -n -f "$d/collector.conf" -i "$d/collector.pid" </dev/null >>"$d/collector.err" 2>&1 &
    collector_pid=$!
    ready listening || { fail "$proto: the collector does not listen on 127.0.0.1:$port: $(cat "$d/collector.err")"; exit 1; }
  }
  start_collector
  rsyslogd -n -f "$d/agent.conf" -i "$d/agent.pid" </dev/null >>"$d/agent.err" 2>&1 &
  agent_pid=$!
  ready test -S "$d/log.sock" || { fail "$proto: the agent has no socket: $(cat "$d/agent.err")"; exit 1; }

  # The system, with the README's recipe for shipping its records, the
  # printer's output kept (tee) to compare with.
  export VIGILOG_DIR=$d/vigilog
  mkfifo "$d/ship"
  setsid sh -c 'tee "$1" <"$2" | logger -u "$3" -t vigilog --size 8192' - \
    "$d/printer.out" "$d/ship" "$d/log.sock" &
  shipper_pid=$!
  "$build/printer" --json >"$d/ship" 2>"$d/printer.err" &
  printer_pid=$!
  ready bash -c 'ls -l "/proc/$1/fd" 2>/dev/null | grep -q mon_pipe_printer' - "$printer_pid" ||
    { fail "$proto: the printer does not read its FIFO"; exit 1; }
  # --line-text: the records carry the lines' text, long ones among them.
  (cd "$build" && exec setsid ./overseer --line-text) </dev/null 2>>"$d/overseer.err" &
  overseer_pid=$!
  disown "$overseer_pid"  # its end (the shutdown kills its group) is no job to report
  local log=$d/app.log
  : >"$log"
  "$build/interp" --wait=5 --timeout 5 add-file "$log" >/dev/null 2>&1 &&
    "$build/interp" --timeout 5 add-string "$log" erro >/dev/null ||
    { fail "$proto: the system did not start: $(cat "$d/overseer.err")"; exit 1; }

  local collected=$d/collected/host-a.log
  append "$log" 1 200
  wait_lines "$d/printer.out" 200 150 || fail "$proto: the printer wrote $(lines "$d/printer.out") of 200 records"
  wait_lines "$collected" 200 200 || fail "$proto: the collector has $(lines "$collected") of 200 records"

  # The collector stops for 5 s while matches keep coming; the agent keeps
  # them until it is back.
  stop "$collector_pid"
  collector_pid=
  for ((b = 0; b < 10; b++)); do
    append "$log" $((201 + b * 10)) $((210 + b * 10))
    sleep 0.5
  done
  wait_lines "$d/printer.out" "$total" 150 || fail "$proto: the printer wrote $(lines "$d/printer.out") of $total records"
  start_collector
  wait_lines "$collected" "$total" 300 ||
    fail "$proto: the collector has $(lines "$collected") of $total records after its restart"

  out=$(ls "$d/collected")
  [ "$out" = host-a.log ] || fail "$proto: the collector wrote: $out"
  out=$(python3 - "$d/printer.out" "$collected" "$total" <<'EOF'
import json, sys
sent = open(sys.argv[1], encoding="utf-8").read().splitlines()
got = open(sys.argv[2], encoding="utf-8").read().splitlines()
total = int(sys.argv[3])
bad = []
if len(sent) != total:
    bad.append(f"the printer wrote {len(sent)} records, not {total}")
if got != sent:
    bad.append(f"{len(got)} records collected, {len(sent)} written; first difference at record "
               f"{next((i for i, (a, b) in enumerate(zip(got, sent)) if a != b), min(len(got), len(sent))) + 1}")
numbers = []
for i, line in enumerate(got, 1):
    try:
        rec = json.loads(line)
    except ValueError as e:
        bad.append(f"record {i} is not JSON ({e}): {line[:120]}")
        continue
    if i <= len(sent) and rec != json.loads(sent[i - 1]):
        bad.append(f"record {i} differs field by field: {line[:120]}")
    if rec.get("type") != "match" or rec.get("string") != "erro":
        bad.append(f"record {i}: type {rec.get('type')!r}, string {rec.get('string')!r}")
    numbers.append(rec.get("line"))
    if not str(rec.get("text", "")).startswith(f"erro {rec.get('line')}: "):
        bad.append(f"record {i}: text {str(rec.get('text'))[:60]!r}")
if numbers != list(range(1, total + 1)):
    bad.append("the line numbers are not 1..%d once each, in order" % total)
print("\n".join(bad))
EOF
  )
  [ -z "$out" ] || fail "$proto: $out"
  stop_all
  if [ "$fails" = "$fails_before" ]; then
    echo "$proto: every record reached the collector once, whole and in order"
  else
    echo "--- $proto: agent"; cat "$d/agent.err"; echo "--- $proto: collector"; cat "$d/collector.err"
  fi
}

scenario tcp
if ls /usr/lib/*/rsyslog/omrelp.so /usr/lib/*/rsyslog/imrelp.so >/dev/null 2>&1; then
  scenario relp
else
  echo "rsyslog-relp is not installed: RELP not tried"
fi
exit $((fails > 0))
