#!/bin/bash
# Installs the build with `cmake --install BUILD --prefix P` into two
# prefixes of their own, and checks each: every file the install names lies
# under P, the systemd user unit starts P's overseer (systemd-analyze verify,
# where it is there, on the unit as installed), and P's front command runs
# the demo.  When run as root, the second install is made by another user
# (nobody) into a directory of that user's, as a user without root installs
# into a prefix of their own.
#   install_prefix_test.sh BUILD_DIR
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
build=$1
work=$(mktemp -d /tmp/install-prefix-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# The install writes its manifest (install_manifest.txt) into the build tree,
# which a user other than its owner cannot write: for that user the manifest
# is a file of theirs, bound over the build tree's one in a mount namespace
# of the install's own.
other=65534
install_as_other() {
  local prefix=$1 manifest=$work/manifest
  [ -e "$build/install_manifest.txt" ] || : >"$build/install_manifest.txt"
  : >"$manifest" && chown "$other:$other" "$manifest"
  unshare --mount --propagation private \
    bash -c 'mount --bind "$1" "$2/install_manifest.txt" &&
             exec setpriv --reuid="$3" --regid="$3" --clear-groups cmake --install "$2" --prefix "$4"' \
    - "$manifest" "$build" "$other" "$prefix"
}

# check PREFIX OUTPUT_OF_THE_INSTALL [RUN_AS...]
check() {
  local prefix=$1 out=$2 line path named=0
  shift 2
  local as=("$@")
  while IFS= read -r line; do
    case $line in
      "-- Installing: "* | "-- Up-to-date: "*) path=${line#-- *: } ;;
      *) continue ;;
    esac
    named=$((named + 1))
    [[ $path == "$prefix"/* ]] || fail "$prefix: installed outside the prefix: $path"
  done <<<"$out"
  [ "$named" -gt 0 ] || fail "$prefix: the install named no file: $out"
  local want
  for want in bin/vigilog bin/vigilog-interp bin/vigilog-printer libexec/vigilog/overseer \
              libexec/vigilog/daemon share/man/man1/vigilog.1 share/man/man5/vigilog.5 \
              share/man/man7/vigilog.7 \
              share/man/man8/vigilog-overseer.8 \
              share/doc/vigilog/README.md lib/systemd/user/vigilog.service \
              share/bash-completion/completions/vigilog-interp; do
    [ -e "$prefix/$want" ] || fail "$prefix: no $want"
  done

  local unit=$prefix/lib/systemd/user/vigilog.service
  if [ -f "$unit" ]; then
    grep -qx "ExecStart=$prefix/libexec/vigilog/overseer --line-text --state %S/vigilog \$VIGILOG_OVERSEER_OPTIONS" "$unit" ||
      fail "$prefix: unit: $(grep ExecStart= "$unit")"
    grep -qx "ExecStartPost=-$prefix/bin/vigilog --apply-watches" "$unit" ||
      fail "$prefix: unit: $(grep ExecStartPost= "$unit")"
    grep -qx "WorkingDirectory=$prefix/libexec/vigilog" "$unit" ||
      fail "$prefix: unit: $(grep WorkingDirectory= "$unit")"
    if command -v systemd-analyze >/dev/null 2>&1; then
      # Its pages (Documentation=man:...) are looked up in the prefix.
      local said
      said=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
        fail "$prefix: systemd-analyze verify: $said"
      [ -z "$said" ] || fail "$prefix: systemd-analyze verify says: $said"
    else
      echo "systemd-analyze is not installed: the unit in $prefix was not verified"
    fi
  fi

  local demo st
  demo=$(cd / && timeout 60 "${as[@]}" "$prefix/bin/vigilog" --demo 2>&1)
  st=$?
  [ $st = 0 ] || fail "$prefix: vigilog --demo: status $st"
  [[ $demo == *"app.log:     4 [erro]"* && $demo == *"Sistema encerrado."* ]] ||
    fail "$prefix: vigilog --demo did not run through: $demo"
  [[ $demo == *"a compilar"* ]] && fail "$prefix: vigilog --demo built something"
}

first=$work/first/usr
out=$(cmake --install "$build" --prefix "$first" 2>&1) || fail "cmake --install --prefix $first: $out"
check "$first" "$out"

if [ "$(id -u)" = 0 ]; then
  mkdir "$work/other" && chown "$other:$other" "$work/other"
  second=$work/other/opt/vigilog
  out=$(install_as_other "$second" 2>&1) || fail "cmake --install --prefix $second as uid $other: $out"
  owner=$(stat -c %u "$second/bin/vigilog" 2>/dev/null)
  [ "$owner" = "$other" ] || fail "$second/bin/vigilog is not uid $other's: ${owner:-missing}"
  check "$second" "$out" setpriv --reuid="$other" --regid="$other" --clear-groups
else
  second=$work/second/opt/vigilog
  out=$(cmake --install "$build" --prefix "$second" 2>&1) || fail "cmake --install --prefix $second: $out"
  check "$second" "$out"
fi
[ "$fails" = 0 ] && echo "both installs hold"
exit $((fails > 0))
