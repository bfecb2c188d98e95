#!/bin/bash
# The bash completion of vigilog, vigilog-interp and vigilog-printer: each
# installed script (a DESTDIR install) registers all three commands
# (complete -p in a bash of its own), and a table of command lines is
# completed through the functions that bash would call, with COMP_WORDS and
# COMP_CWORD set as bash sets them.
#   completion_test.sh BUILD_DIR
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
build=$1
work=$(mktemp -d /tmp/completion-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

DESTDIR=$work/dest cmake --install "$build" --prefix /usr >/dev/null || { echo "FAIL cmake --install"; exit 1; }
dir=$work/dest/usr/share/bash-completion/completions
want=$'complete -F _vigilog vigilog\ncomplete -F _vigilog_interp vigilog-interp\ncomplete -F _vigilog_printer vigilog-printer'
for name in vigilog vigilog-interp vigilog-printer; do
  [ -f "$dir/$name" ] || { fail "no $dir/$name"; continue; }
  got=$(bash --norc --noprofile -c '. "$1" && complete -p vigilog vigilog-interp vigilog-printer' - "$dir/$name" 2>&1)
  [ "$got" = "$want" ] || fail "$name: complete -p says: $got"
done

# Files for the paths: names with a space and a directory among them.
mkdir -p "$work/logs/app.d" && : >"$work/logs/app.log" && : >"$work/logs/app 2.log" && : >"$work/logs/other"
L=$work/logs

# completes WORDS...: the replies for the last word, sorted, one a line.
completes() {
  bash --norc --noprofile -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    func=$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")
    "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' - "$dir/vigilog" "$@"
}

# command line (words separated by |, the last one being completed) ; the replies (| between)
while IFS=';' read -r line replies; do
  [ -z "$line" ] && continue
  IFS='|' read -r -a words <<<"$line"
  [[ $line == *'|' ]] && words+=("")
  got=$(completes "${words[@]}" | paste -sd'|')
  [ "$got" = "$replies" ] || fail "[$line]: got [$got], want [$replies]"
done <<TABLE
vigilog|;--apply-watches|--demo|--fallback-limit|--help|--json|--line-text|--no-line-text|--state|--time|--version
vigilog|--d;--demo
vigilog|--a;--apply-watches
vigilog|--demo|--n;--no-line-text
vigilog|--fallback-limit|;
vigilog|--state|$L/app.;$L/app.d
vigilog-interp|;add-file|add-glob|add-string|help|quit|remove-file|remove-glob|remove-string|report|shutdown|status
vigilog-interp|add-;add-file|add-glob|add-string
vigilog-interp|re;remove-file|remove-glob|remove-string|report
vigilog-interp|--;--help|--raw|--timeout|--version|--wait|--wait=
vigilog-interp|--timeout|;
vigilog-interp|--timeout|5|--wait=2|st;status
vigilog-interp|add-file|$L/app;$L/app 2.log|$L/app.d|$L/app.log
vigilog-interp|--timeout|3|add-file|$L/o;$L/other
vigilog-interp|report|$L/ot;$L/other
vigilog-interp|add-file|--w;--wait
vigilog-interp|add-file|--wait|$L/o;$L/other
vigilog-interp|add-file|--wait|$L/other|;
vigilog-interp|add-glob|$L/o;$L/other
vigilog-interp|add-string|$L/app.log|er;
vigilog-interp|add-string|-;--|--ignore-case|--regex|-i|-r
vigilog-interp|remove-string|--;--|--ignore-case|--regex
vigilog-interp|report|--r;--regex
vigilog-interp|add-string|-r|-;--|--ignore-case|--regex|-i|-r
vigilog-interp|add-string|--regex|--ignore-case|$L/ot;$L/other
vigilog-interp|remove-string|-ri|$L/ot;$L/other
vigilog-interp|report|-i|--|$L/ot;$L/other
vigilog-interp|add-string|--|-;
vigilog-interp|add-string|-r|$L/app.log|-;
vigilog-interp|add-string|-i|$L/app.log|er;
vigilog-interp|--timeout|3|report|-r|--i;--ignore-case
vigilog-interp|add-glob|-;
vigilog-interp|remove-file|-;
vigilog-interp|status|;
vigilog-printer|;--help|--json|--raw|--time|--version|-n
vigilog-printer|--j;--json
vigilog-printer|-n|;
vigilog-printer|-n|5|--t;--time
TABLE
[ "$fails" = 0 ] && echo "every completion case passed"
exit $((fails > 0))
