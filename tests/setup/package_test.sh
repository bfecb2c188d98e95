#!/bin/bash
# The Debian package, in three steps that share BUILD_DIR/package-test:
#   package_test.sh build   BUILD_DIR HYPERSCAN  tools/package builds it, and
#       its name, dependencies, owners and files are what they should be
#   package_test.sh lintian BUILD_DIR            lintian finds no error and
#       no warning in it
#   package_test.sh install BUILD_DIR            dpkg -i, then the installed
#       commands, pages, unit and completion; dpkg -r, then dpkg -P, each
#       leaving no file of it behind (file lists before and after)
# A step whose tools are missing, or that would touch a vigilog this test did
# not install, says why and exits 77 (skipped).
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
mode=$1
build=$(cd "$2" && pwd) || exit 1
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$build/package-test
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
skip() { echo "skipped: $*"; exit 77; }
finish() { [ "$fails" = 0 ] && echo "the package holds ($mode)"; exit $((fails > 0)); }
need() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (tools/setup-deps test installs it)"; done
}

version=$(sed -n 's/^project(vigilog VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$dir/vigilog_${version}_$(dpkg --print-architecture 2>/dev/null).deb

case $mode in
build)
  need dpkg-deb dpkg-shlibdeps dpkg-buildflags
  hyperscan=$3
  rm -rf "$dir" && mkdir -p "$dir"
  # nice: the build runs beside the rest of the suite.
  got=$(VIGILOG_PACKAGE_CMAKE_ARGS=-DVIGILOG_HYPERSCAN=$hyperscan nice -n 10 "$src/tools/package" "$dir" 2>"$dir/package.log")
  st=$?
  [ $st = 0 ] || { cat "$dir/package.log"; fail "tools/package: status $st"; finish; }
  [ "$got" = "$deb" ] || fail "tools/package printed \"$got\", not \"$deb\""
  [ -f "$deb" ] || { fail "no $deb"; finish; }
  [[ ${deb##*/} =~ ^vigilog_[0-9]+\.[0-9]+\.[0-9]+_amd64\.deb$ ]] || [ "$(dpkg --print-architecture)" != amd64 ] ||
    fail "package name ${deb##*/}"

  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *"libreadline8 "* ]] || fail "Depends lacks libreadline8: $depends"
  [[ $depends == *"libc6 "* && $depends == *"libstdc++6 "* ]] || fail "Depends lacks the runtimes: $depends"
  x=$dir/extracted
  dpkg-deb -x "$deb" "$x"
  # libhyperscan5 exactly when the watcher is linked with Hyperscan.
  if LC_ALL=C readelf -d "$x/usr/libexec/vigilog/daemon" | grep -q 'NEEDED.*libhs\.so'; then
    [[ $depends == *"libhyperscan5 "* ]] || fail "the daemon uses Hyperscan, Depends lacks libhyperscan5: $depends"
  else
    [[ $depends == *libhyperscan* ]] && fail "the daemon does without Hyperscan, Depends has it: $depends"
    [ "$hyperscan" = OFF ] || echo "note: built without Hyperscan (libhyperscan-dev is not installed)"
  fi

  for f in usr/bin/vigilog usr/bin/vigilog-interp usr/bin/vigilog-printer \
           usr/libexec/vigilog/overseer usr/libexec/vigilog/daemon usr/libexec/vigilog/main \
           usr/libexec/vigilog/pipe_sem_reader usr/share/man/man1/vigilog.1.gz \
           usr/share/man/man1/vigilog-interp.1.gz usr/share/man/man1/vigilog-printer.1.gz \
           usr/share/man/man5/vigilog.5.gz \
           usr/share/man/man7/vigilog.7.gz usr/share/man/man8/vigilog-overseer.8.gz \
           usr/lib/systemd/user/vigilog.service \
           usr/share/doc/vigilog/copyright usr/share/doc/vigilog/changelog.gz \
           usr/share/doc/vigilog/README.md usr/share/bash-completion/completions/vigilog \
           usr/share/bash-completion/completions/vigilog-interp \
           usr/share/bash-completion/completions/vigilog-printer \
           usr/share/locale/en/LC_MESSAGES/vigilog.mo; do
    [ -f "$x/$f" ] || fail "the package lacks /$f"
  done
  unit=$x/usr/lib/systemd/user/vigilog.service
  grep -qx 'ExecStart=/usr/libexec/vigilog/overseer --line-text --state %S/vigilog $VIGILOG_OVERSEER_OPTIONS' "$unit" || fail "unit: $(grep ExecStart= "$unit")"
  grep -qx 'ExecStartPost=-/usr/bin/vigilog --apply-watches' "$unit" ||
    fail "unit: $(grep ExecStartPost= "$unit")"
  owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
  [ "$owners" = root/root ] || fail "files not all root's: $owners"
  outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/')
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  ;;

lintian)
  need lintian
  [ -f "$deb" ] || skip "no package built (Package.BuildsFromTheSourceTree did not run or failed)"
  # Errors and warnings fail; the informational tags are shown.
  said=$(lintian --pedantic -I "$deb" 2>&1 | grep -v '^running with root privileges')
  [ -n "$said" ] && echo "$said"
  bad=$(grep -E '^[EW]: ' <<<"$said")
  [ -z "$bad" ] || fail "lintian: $bad"
  ;;

install)
  need dpkg dpkg-deb dpkg-query
  [ "$(id -u)" = 0 ] || skip "dpkg -i needs root"
  [ -f "$deb" ] || skip "no package built (Package.BuildsFromTheSourceTree did not run or failed)"
  status=$(dpkg-query -W -f='${Status}' vigilog 2>/dev/null)
  [ -z "$status" ] || [[ $status == *not-installed ]] ||
    skip "a vigilog package is already on this machine ($status): left alone"
  while read -r path; do
    [ "$path" = / ] && continue
    [ -d "$path" ] && continue
    [ -e "$path" ] && skip "$path exists already, not from this test: left alone"
  done < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')

  # The places a package's files and dpkg's records of it go.
  listing() {
    find /usr /etc /opt /var/lib/dpkg/info /var/lib/systemd /var/lib/dpkg/alternatives \
      -xdev 2>/dev/null | LC_ALL=C sort
  }
  before=$dir/files.before
  listing >"$before"
  installed=0
  trap '[ "$installed" = 1 ] && dpkg -P vigilog >/dev/null 2>&1' EXIT
  installed=1
  out=$(DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" 2>&1) || { fail "dpkg -i: $out"; finish; }
  [[ $(dpkg-query -W -f='${Status}' vigilog) == "install ok installed" ]] || fail "not installed after dpkg -i"

  [ "$(command -v vigilog)" = /usr/bin/vigilog ] || fail "vigilog on PATH: $(command -v vigilog)"
  out=$(cd / && timeout 60 vigilog --demo 2>&1)
  st=$?
  [ $st = 0 ] || fail "vigilog --demo: status $st"
  [[ $out == *"app.log:     4 [erro]"* && $out == *"Sistema encerrado."* ]] ||
    fail "vigilog --demo did not run through: $out"
  out=$(vigilog-interp --version 2>&1)
  [[ $out == *" (vigilog) $version" ]] || fail "vigilog-interp --version: $out"
  out=$(vigilog-printer --version 2>&1)
  [[ $out == *" (vigilog) $version" ]] || fail "vigilog-printer --version: $out"
  if command -v man >/dev/null 2>&1; then
    for page in "vigilog:/usr/share/man/man1/vigilog.1.gz" "vigilog-interp:/usr/share/man/man1/vigilog-interp.1.gz" \
                "vigilog-printer:/usr/share/man/man1/vigilog-printer.1.gz" "5 vigilog:/usr/share/man/man5/vigilog.5.gz" \
                "7 vigilog:/usr/share/man/man7/vigilog.7.gz" \
                "vigilog-overseer:/usr/share/man/man8/vigilog-overseer.8.gz"; do
      # shellcheck disable=SC2086 # "7 vigilog" is two words
      out=$(man -w ${page%%:*} 2>&1)
      [ "$out" = "${page#*:}" ] || fail "man -w ${page%%:*}: $out"
    done
  else
    echo "man is not installed: man -w not tried"
  fi
  if command -v systemd-analyze >/dev/null 2>&1; then
    out=$(systemd-analyze verify /usr/lib/systemd/user/vigilog.service 2>&1)
    [ $? = 0 ] && [ -z "$out" ] || fail "systemd-analyze verify: $out"
  fi
  out=$(bash --norc --noprofile -c '. /usr/share/bash-completion/completions/vigilog-interp && complete -p vigilog-interp' 2>&1)
  [ "$out" = "complete -F _vigilog_interp vigilog-interp" ] || fail "completion: $out"

  out=$(dpkg -r vigilog 2>&1) || fail "dpkg -r: $out"
  listing >"$dir/files.removed"
  left=$(comm -13 "$before" "$dir/files.removed")
  [ -z "$left" ] || fail "dpkg -r left: $left"
  out=$(dpkg -P vigilog 2>&1) || fail "dpkg -P: $out"
  installed=0
  listing >"$dir/files.purged"
  left=$(comm -13 "$before" "$dir/files.purged")
  [ -z "$left" ] || fail "dpkg -P left: $left"
  gone=$(comm -23 "$before" "$dir/files.purged")
  [ -z "$gone" ] || fail "gone after dpkg -P, and there before: $gone"
  status=$(dpkg-query -W -f='${Status}' vigilog 2>/dev/null)
  [ -z "$status" ] || [[ $status == *not-installed ]] || fail "after dpkg -P: $status"
  ;;
*)
  echo "usage: package_test.sh build|lintian|install BUILD_DIR [HYPERSCAN]" >&2
  exit 2
  ;;
esac
finish
