#!/bin/bash
# Installs the build into a DESTDIR and checks the result: the layout (no
# generic name on PATH), every command's --help and --version, the manual
# pages (man -l), the systemd user unit (systemd-analyze verify, where it is
# there), and the demo run from the installed front command.
#   install_test.sh BUILD_DIR PREFIX
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
build=$1 prefix=$2
dest=$(mktemp -d "$build/install-test.XXXXXX") || exit 1
trap 'rm -rf "$dest"' EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

DESTDIR=$dest cmake --install "$build" >/dev/null || { echo "FAIL cmake --install"; exit 1; }
root=$dest$prefix

got=$(ls "$root/bin" | tr '\n' ' ')
[ "$got" = "vigilog vigilog-interp vigilog-printer " ] || fail "bin holds: $got"
got=$(ls "$root/libexec/vigilog" | tr '\n' ' ')
[ "$got" = "daemon main overseer pipe_sem_reader " ] || fail "libexec/vigilog holds: $got"
[ -f "$root/share/doc/vigilog/README.md" ] || fail "no README under share/doc/vigilog"

version=$("$root/bin/vigilog-interp" --version) || fail "vigilog-interp --version"
version=${version##* }
for cmd in vigilog vigilog-interp vigilog-printer; do
  out=$("$root/bin/$cmd" --help) || fail "$cmd --help: status $?"
  [[ $out == Uso:* ]] || fail "$cmd --help: $out"
  out=$("$root/bin/$cmd" --version) || fail "$cmd --version: status $?"
  [[ $out == *" (vigilog) $version" ]] || fail "$cmd --version: $out"
  "$root/bin/$cmd" --bogus >/dev/null 2>&1
  [ $? = 2 ] || fail "$cmd --bogus: not status 2"
done

# English where no language is asked for (C.UTF-8, as on a fresh machine):
# the catalog is found in the install's share/locale.
for cmd in vigilog-interp vigilog-printer; do
  out=$(env -u LANGUAGE LC_ALL=C.UTF-8 "$root/bin/$cmd" --help) || fail "$cmd --help in English"
  [[ $out == Usage:* ]] || fail "$cmd --help in English: $out"
done

pages=("$root"/share/man/man1/vigilog.1 "$root"/share/man/man1/vigilog-interp.1
       "$root"/share/man/man1/vigilog-printer.1 "$root"/share/man/man5/vigilog.5
       "$root"/share/man/man7/vigilog.7
       "$root"/share/man/man8/vigilog-overseer.8)
if command -v man >/dev/null 2>&1; then
  for page in "${pages[@]}"; do
    [ -f "$page" ] || { fail "missing $page"; continue; }
    warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
    [ -z "$warn" ] && [ -n "$text" ] || fail "man -l $page: $warn"
  done
else
  echo "man is not installed: the pages were not rendered"
fi

unit=$root/lib/systemd/user/vigilog.service
if [ ! -f "$unit" ]; then
  fail "no systemd user unit"
elif command -v systemd-analyze >/dev/null 2>&1; then
  # The unit names its programs by their installed paths: checked with
  # those paths moved into the DESTDIR, and its pages looked up there.
  mkdir -p "$dest/verify"
  sed "s|$prefix/|$root/|g" "$unit" >"$dest/verify/vigilog.service"
  out=$(MANPATH=$root/share/man systemd-analyze verify "$dest/verify/vigilog.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify says: $out"
  # With a drop-in that sets the overseer's options, as the unit says.
  mkdir -p "$dest/verify/vigilog.service.d"
  printf '[Service]\nEnvironment="VIGILOG_OVERSEER_OPTIONS=--no-line-text --fallback-limit 16M"\n' \
    >"$dest/verify/vigilog.service.d/options.conf"
  out=$(cd "$dest/verify" && MANPATH=$root/share/man systemd-analyze verify vigilog.service 2>&1) ||
    fail "systemd-analyze verify with a drop-in: $out"
  grep -qx "ExecStart=$prefix/libexec/vigilog/overseer --line-text --state %S/vigilog \$VIGILOG_OVERSEER_OPTIONS" "$unit" || fail "unit: ExecStart"
else
  echo "systemd-analyze is not installed: the unit was not verified"
fi
# The overseer shows line text by default and takes the options of the
# unit's drop-in, its variable split into words as systemd splits it
# (checked up to --help, which ends the option list).
start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$start" = "$prefix/libexec/vigilog/overseer --line-text --state %S/vigilog \$VIGILOG_OVERSEER_OPTIONS" ] ||
  fail "unit: ExecStart=$start"
# Then the user's watch list, by the installed front command; "-": a line
# that fails does not fail the unit.
post=$(sed -n 's/^ExecStartPost=//p' "$unit")
[ "$post" = "-$prefix/bin/vigilog --apply-watches" ] || fail "unit: ExecStartPost=$post"
VIGILOG_OVERSEER_OPTIONS="--no-line-text --fallback-limit 16M"
# shellcheck disable=SC2086 # split into words, as systemd does
"$root/libexec/vigilog/overseer" --line-text $VIGILOG_OVERSEER_OPTIONS --help >/dev/null ||
  fail "the overseer refuses the drop-in's options"

out=$(cd / && timeout 60 "$root/bin/vigilog" --demo 2>&1)
st=$?
[ $st = 0 ] || fail "vigilog --demo: status $st"
for want in "O ficheiro está agora a ser monitorizado." "app.log:     4 [erro]" \
            "Ocorrências nos últimos 60 segundos" "Sistema encerrado."; do
  [[ $out == *"$want"* ]] || fail "vigilog --demo: no \"$want\""
done
[[ $out == *"a compilar"* ]] && fail "vigilog --demo built something"
[ "$fails" = 0 ] && echo "the install holds"
[ "$fails" = 0 ] || echo "$out"
exit $((fails > 0))
