#!/bin/bash
# The front command passes its options to their programs: the overseer is
# asked for line text by default (--no-line-text for the bare form) and
# gets --state (made absolute) and --fallback-limit; the printer gets
# --time and --json.  Run with no terminal, so the printer runs beside an
# interp that reads end of input at once and ends the system; the overseer
# and the printer are the real ones, each behind a stand-in that writes
# down its arguments.  The demo shows the matched text.  Its own texts are
# in the user's language.
#   front_options_test.sh SOURCE_DIR BUILD_DIR
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
src=$1 build=$2
tmp=$(mktemp -d "$build/front-options-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
for p in daemon interp; do ln -s "$build/$p" "$tmp/$p"; done
# The stand-ins: the arguments, one a line; then the real program (the
# overseer without --state and its value, which the test looks at alone).
cat >"$tmp/overseer" <<EOS
#!/bin/bash
printf '%s\n' "\$@" >"$tmp/overseer.args"
args=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --state ]; then shift 2; continue; fi
  args+=("\$1"); shift
done
exec "$build/overseer" "\${args[@]}"
EOS
cat >"$tmp/printer" <<EOS
#!/bin/bash
{ [ \$# = 0 ] || printf '%s\n' "\$@"; } >"$tmp/printer.args"
exec "$build/printer" "\$@"
EOS
chmod +x "$tmp/overseer" "$tmp/printer"
mkdir -m 700 "$tmp/instance"

fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
args() { tr '\n' ' ' <"$1" 2>/dev/null; }

# options | what the overseer gets | what the printer gets
cases=(
  "|--line-text |"
  "--no-line-text --time|--line-text --no-line-text |--time "
  "--json --line-text --time|--line-text --line-text |--json --time "
  "--fallback-limit 1M --state rel|--line-text --fallback-limit 1M --state $tmp/rel |"
  "--state=/abs --fallback-limit=2K|--line-text --state /abs --fallback-limit 2K |"
)
for c in "${cases[@]}"; do
  IFS='|' read -r opts want_o want_p <<<"$c"
  rm -f "$tmp/overseer.args" "$tmp/printer.args"
  # shellcheck disable=SC2086 # the options are words on purpose
  out=$(cd "$tmp" && VIGILOG_BUILD_DIR=$tmp VIGILOG_DIR=$tmp/instance \
    timeout -k 5 60 "$src/tools/vigilog" $opts </dev/null 2>&1)
  st=$?
  [ "$st" = 0 ] || fail "vigilog $opts: status $st: $out"
  got=$(args "$tmp/overseer.args")
  [ "$got" = "$want_o" ] || fail "vigilog $opts: the overseer got \"$got\", not \"$want_o\""
  # The printer is started beside the interp; it may be stopped before it
  # wrote them down only if it never ran.
  for _ in $(seq 100); do [ -f "$tmp/printer.args" ] && break; sleep 0.05; done
  got=$(args "$tmp/printer.args")
  [ "$got" = "$want_p" ] || fail "vigilog $opts: the printer got \"$got\", not \"$want_p\""
done

for bad in "--state" "--fallback-limit" "--bogus" "word"; do
  # shellcheck disable=SC2086
  VIGILOG_BUILD_DIR=$tmp VIGILOG_DIR=$tmp/instance timeout 20 "$src/tools/vigilog" $bad \
    </dev/null >/dev/null 2>&1
  st=$?
  [ "$st" = 2 ] || fail "vigilog $bad: status $st, not 2"
done

# The demo's match lines carry the text; with --no-line-text they do not.
out=$(VIGILOG_BUILD_DIR=$build timeout 60 "$src/tools/vigilog" --demo 2>&1)
[[ $out == *"app.log:     4 [erro] erro: tempo esgotado na ligação a 10.0.0.9"* ]] ||
  fail "the demo shows no line text: $out"
out=$(VIGILOG_BUILD_DIR=$build timeout 60 "$src/tools/vigilog" --no-line-text --demo 2>&1)
[[ $out == *"app.log:     4 [erro]"$'\n'* ]] || fail "the demo with --no-line-text: $out"

# Its own texts in English where no language is asked for (C.UTF-8), as
# they are in Portuguese.
out=$(env -u LANGUAGE LC_ALL=C.UTF-8 VIGILOG_BUILD_DIR=$build "$src/tools/vigilog" --bogus 2>&1)
[[ $out == *'vigilog: unknown option "--bogus"'*Usage:* ]] || fail "no English: $out"
out=$(LANGUAGE=pt VIGILOG_BUILD_DIR=$build "$src/tools/vigilog" --bogus 2>&1)
[[ $out == *'vigilog: opção desconhecida "--bogus"'*Uso:* ]] || fail "no Portuguese: $out"

[ "$fails" = 0 ] && echo "front command: each option reaches its program"
exit "$fails"
