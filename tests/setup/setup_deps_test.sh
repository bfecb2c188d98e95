#!/bin/bash
# tools/setup-deps decides from what dpkg-query says: it is run here with
# fake dpkg-query, apt-get, apt-cache, sudo and id first on PATH, which
# log what was asked of them, on a table of machines.
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
SCRIPT=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
log=$work/log

fake() { printf '#!/bin/bash\n%s\n' "$2" >"$work/bin/$1"; chmod +x "$work/bin/$1"; }
fake dpkg-query 'for p in $FAKE_INSTALLED; do [ "$p" = "${!#}" ] && { printf "install ok installed"; exit 0; }; done; exit 1'
fake apt-get 'echo "apt-get $*" >>"$FAKE_LOG"; [ "$1" != install ] || [ -z "${FAKE_APT_FAILS:-}" ]'
fake apt-cache 'for p in $FAKE_UNAVAILABLE; do [ "$p" = "${!#}" ] && exit 100; done; exit 0'
fake sudo '[ "$1" = -n ] && shift; [ -n "${FAKE_SUDO:-}" ] || exit 1; echo "sudo $*" >>"$FAKE_LOG"; "$@"'
fake id 'echo "$FAKE_UID"'

base="cmake g++ make gettext libpcre2-dev"
tools="dpkg-dev lintian man-db rsyslog rsyslog-relp iproute2 clang-format"
all_test="$base libgtest-dev libgmock-dev libhyperscan-dev libreadline-dev tmux $tools"
fails=0
# profile | installed | uid | sudo | unavailable | want status | want in the log (grep -E; "" none) | want in stderr
while IFS='|' read -r profile inst uid sudo unavail status inlog inerr; do
  [ -z "$profile" ] && continue
  : >"$log"
  err=$(PATH="$work/bin:$PATH" FAKE_INSTALLED="$inst" FAKE_UID="$uid" FAKE_SUDO="$sudo" \
    FAKE_UNAVAILABLE="$unavail" FAKE_LOG="$log" "$SCRIPT" "$profile" 2>&1 >/dev/null)
  got=$?
  what="$profile, installed [$inst], uid $uid, sudo [${sudo}]"
  if [ "$got" != "$status" ]; then
    echo "FAIL $what: status $got, want $status"; echo "$err"; fails=$((fails + 1))
  fi
  if [ -z "$inlog" ]; then
    if grep -q install "$log"; then echo "FAIL $what: installed something:"; cat "$log"; fails=$((fails + 1)); fi
  elif ! grep -qE -- "$inlog" "$log"; then
    echo "FAIL $what: log lacks /$inlog/:"; cat "$log"; fails=$((fails + 1))
  fi
  if [ -n "$inerr" ] && ! grep -qF -- "$inerr" <<<"$err"; then
    echo "FAIL $what: stderr lacks \"$inerr\":"; echo "$err"; fails=$((fails + 1))
  fi
done <<TABLE
test|$all_test|1000|||0||
test|$base libhyperscan-dev libreadline-dev tmux $tools|0|||0|^apt-get install .*libgtest-dev libgmock-dev$|
test|$base libhyperscan-dev libreadline-dev tmux|0|||0|^apt-get install .*libgtest-dev libgmock-dev $tools$|
test|$base libreadline-dev tmux $tools|1000|ok||0|^sudo apt-get install .* libgtest-dev libgmock-dev libhyperscan-dev$|
test|$base|1000|||1||sudo apt-get install libgtest-dev libgmock-dev libhyperscan-dev libreadline-dev $tools
test|$base libgtest-dev libgmock-dev $tools|1000|||0||sem libhyperscan-dev libreadline-dev (opcionais
test|$base libgtest-dev libgmock-dev libhyperscan-dev libreadline-dev|1000|||0||os testes destes saltam-se
test|$base libgtest-dev libgmock-dev libreadline-dev $tools|0||libhyperscan-dev|0|^apt-get update|libhyperscan-dev não existe aqui
test|$base libgtest-dev libgmock-dev libhyperscan-dev libreadline-dev dpkg-dev man-db iproute2 clang-format|0||rsyslog-relp|0|^apt-get install -y -qq --no-install-recommends lintian rsyslog$|rsyslog-relp não existe aqui
run|$base libhyperscan-dev libreadline-dev|1000|||0||sem tmux (opcionais
run|$base libhyperscan-dev libreadline-dev tmux|0|||0||
run|$base|0||libhyperscan-dev|0|^apt-get install -y -qq --no-install-recommends libreadline-dev tmux$|
run|libhyperscan-dev|1000|||1||sudo apt-get install cmake g++ make gettext
ci|$all_test|0|||0|^apt-get install .* clang libclang-rt-14-dev clang-tidy cppcheck valgrind$|
ci|$base libgtest-dev libgmock-dev libhyperscan-dev libreadline-dev tmux clang libclang-rt-14-dev clang-tidy cppcheck valgrind|0|||0|^apt-get install -y -qq --no-install-recommends $tools$|
bench|$base libhyperscan-dev libreadline-dev|0|||0|^apt-get install -y -qq --no-install-recommends e2fsprogs xfsprogs btrfs-progs swatch sec$|
bench|$base libhyperscan-dev libreadline-dev e2fsprogs xfsprogs btrfs-progs swatch sec|0|||0||
TABLE
# A failing install of what the build needs is a failure.
: >"$log"
PATH="$work/bin:$PATH" FAKE_INSTALLED="" FAKE_UID=0 FAKE_APT_FAILS=1 FAKE_LOG="$log" \
  "$SCRIPT" run >/dev/null 2>&1 && { echo "FAIL a failed apt-get install passed"; fails=$((fails + 1)); }
"$SCRIPT" bogus >/dev/null 2>&1; [ $? = 2 ] || { echo "FAIL bad profile: not status 2"; fails=$((fails + 1)); }
[ "$fails" = 0 ] && echo "every case passed"
exit $((fails > 0))
