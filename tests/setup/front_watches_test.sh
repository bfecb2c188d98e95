#!/bin/bash
# The user's watch list (vigilog(5)), applied once the overseer answers:
# the front command reads $XDG_CONFIG_HOME/vigilog/watches, else
# ~/.config/vigilog/watches.  Its good lines are watched (a pattern with
# its flags, a text with a tab, one after "--" that begins with "-", a
# file under ~/); a line already watched counts as applied, and so does
# every line when a remembered state brought the watches back; a missing
# file, a malformed line, a bad expression and a relative path are said
# with the list's name and their line numbers, and the rest is applied.
# vigilog --apply-watches (the unit's ExecStartPost) waits for an overseer
# that starts after it.  The real programs, each system in a directory of
# its own (VIGILOG_DIR), HOME and XDG_CONFIG_HOME in the test's.
#   front_watches_test.sh SOURCE_DIR BUILD_DIR
set -u
export LC_ALL=C.UTF-8 LANGUAGE=pt
src=$1 build=$2
tmp=$(mktemp -d "$build/front-watches-test.XXXXXX") || exit 1
overseer_pid=
cleanup() {
  [ -n "$overseer_pid" ] && kill -KILL -- "-$overseer_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/instance" "$tmp/instance2"
mkdir -p "$tmp/cfg/vigilog" "$tmp/home/.config/vigilog"
a=$tmp/a.log b=$tmp/b.log c=$tmp/home/c.log
for f in "$a" "$b" "$c"; do echo início >"$f"; done
list=$tmp/cfg/vigilog/watches
{
  printf '# the logs of the test\n'                        # 1
  printf '\n'                                              # 2
  printf '%s\terro\n' "$a"                                 # 3
  printf '%s\t-ri\tfa[il]+\n' "$a"                         # 4
  printf '%s\terro\n' "$a"                                 # 5: watched already
  printf '%s\n' "$b"                                       # 6: the file alone
  printf '%s\tx\n' "$tmp/nao-existe.log"                   # 7
  printf '%s\t-x\ty\n' "$a"                                # 8
  printf '  # indented\n'                                  # 9
  # shellcheck disable=SC2088 # the list's own "~/"
  printf '~/c.log\t--\t-traço\n'                           # 10
  printf '%s\tcom\ttab\n' "$a"                             # 11
  printf '%s\t-r\t(\n' "$a"                                # 12
  printf 'rel.log\tx'                                      # 13, no line feed
} >"$list"

fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# The front command, with no terminal: interp reads "status" and end of
# input, which ends the system.  Sets out and err.
run_front() {
  printf 'status\n' | env -u VIGILOG_STATE -u XDG_CONFIG_HOME HOME="$tmp/home" \
    VIGILOG_BUILD_DIR="$build" VIGILOG_DIR="$tmp/instance" "$@" \
    timeout -k 5 120 "$src/tools/vigilog" >"$tmp/out" 2>"$tmp/err"
  st=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# The strings of FILE in the listing $out.
strings_of() {
  printf '%s\n' "$out" | grep -A1 -Fx "FILEPATH: $1" | sed -n 's/^STRINGS: //p'
}

want_err="vigilog: $list:7: O ficheiro não existe.
vigilog: $list:8: opção desconhecida \"-x\" (só -r, -i ou --)
vigilog: $list:12: A expressão regular não compila
vigilog: $list:13: o ficheiro \"rel.log\" não é um caminho absoluto (nem começa por ~/)"
check_run() {
  local what=$1
  [ "$st" = 0 ] || fail "$what: status $st: $err"
  # The lines about the list (the engine's reason cut off after the answer).
  local got
  got=$(printf '%s\n' "$err" | grep -F "vigilog: $list:" | sed 's/^\(.*: A expressão regular não compila\).*/\1/')
  [ "$got" = "$want_err" ] || fail "$what: said
$got
not
$want_err
(all of it: $err)"
  local s
  s=$(strings_of "$a")
  [ "$s" = '"com\ttab", "erro", /fa[il]+/i' ] || fail "$what: $a watched for $s: $out"
  s=$(strings_of "$b")
  [ "$s" = 'Não estão a ser monitorizadas strings.' ] || fail "$what: $b watched for $s: $out"
  s=$(strings_of "$c")
  [ "$s" = '"-traço"' ] || fail "$what: $c watched for $s: $out"
  [ "$(printf '%s\n' "$out" | grep -c '^FILEPATH: ')" = 3 ] || fail "$what: not three files: $out"
}

# A fresh state, then the same state again: the state brings every watch
# back, and the list's lines are answered as watched already.
run_front VIGILOG_STATE="$tmp/state" XDG_CONFIG_HOME="$tmp/cfg"
check_run "a fresh state"
run_front VIGILOG_STATE="$tmp/state" XDG_CONFIG_HOME="$tmp/cfg"
check_run "the state again"
# Without a state, and no list: nothing is watched, nothing said.
run_front XDG_CONFIG_HOME="$tmp/nowhere"
[ "$st" = 0 ] || fail "no list: status $st: $err"
[[ $err != *"vigilog: "* ]] || fail "no list: said $err"
[[ $out != *FILEPATH* ]] || fail "no list: watched $out"

# ~/.config/vigilog/watches without XDG_CONFIG_HOME, by --apply-watches
# started before its overseer; a failing line is said in English and
# makes its status 1.
list2=$tmp/home/.config/vigilog/watches
printf '%s\terro\n%s\t-q\tx\n' "$a" "$a" >"$list2"
env -u XDG_CONFIG_HOME -u LANGUAGE HOME="$tmp/home" VIGILOG_BUILD_DIR="$build" \
  VIGILOG_DIR="$tmp/instance2" timeout -k 5 120 "$src/tools/vigilog" --apply-watches \
  >"$tmp/apply.out" 2>"$tmp/apply.err" &
apply_pid=$!
(cd "$build" && VIGILOG_DIR=$tmp/instance2 exec setsid ./overseer) 2>"$tmp/overseer2.err" &
overseer_pid=$!
disown "$overseer_pid"  # its end (killed by its shutdown) is no job to report
wait "$apply_pid"
st=$?
[ "$st" = 1 ] || fail "--apply-watches: status $st, not 1: $(cat "$tmp/apply.err")"
got=$(cat "$tmp/apply.err")
[ "$got" = "vigilog: $list2:2: unknown flag \"-q\" (only -r, -i or --)" ] ||
  fail "--apply-watches said: $got"
out=$(VIGILOG_DIR=$tmp/instance2 timeout 30 "$build/interp" --timeout 20 status 2>&1)
[ "$(strings_of "$a")" = '"erro"' ] || fail "--apply-watches: the listing: $out"
VIGILOG_DIR=$tmp/instance2 timeout 30 "$build/interp" --timeout 20 shutdown >/dev/null 2>&1
for ((i = 0; i < 100; i++)); do
  kill -0 "$overseer_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$overseer_pid" 2>/dev/null; then fail "the overseer did not end at shutdown"; else overseer_pid=; fi

# No list: --apply-watches waits for no overseer, and ends with 0.
env -u XDG_CONFIG_HOME HOME="$tmp/nohome" VIGILOG_BUILD_DIR="$build" VIGILOG_DIR="$tmp/instance" \
  timeout -k 5 20 "$src/tools/vigilog" --apply-watches >"$tmp/apply.out" 2>&1
st=$?
[ "$st" = 0 ] || fail "--apply-watches without a list: status $st: $(cat "$tmp/apply.out")"

[ "$fails" = 0 ] && echo "the watch list: applied, already watched counted as applied, failures said by line"
exit "$fails"
