#!/bin/bash
# The front command when its overseer cannot start, with no terminal: it
# says so, shows the overseer's own message, and ends with status 1, also
# when its standard error is a pipe (which it must never read from).
#   front_start_test.sh SOURCE_DIR BUILD_DIR
set -u
# The programs' texts as the system has them (in Portuguese), compared below.
export LC_ALL=C.UTF-8 LANGUAGE=pt
src=$1 build=$2
tmp=$(mktemp -d "$build/front-start-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
for p in daemon interp printer; do ln -s "$build/$p" "$tmp/$p"; done
printf '#!/bin/sh\necho "overseer: planted failure" >&2\nexit 1\n' >"$tmp/overseer"
chmod +x "$tmp/overseer"
mkdir -m 700 "$tmp/instance"

VIGILOG_BUILD_DIR=$tmp VIGILOG_DIR=$tmp/instance \
  timeout -k 5 60 "$src/tools/vigilog" </dev/null 2>&1 | cat >"$tmp/out"
status=${PIPESTATUS[0]}
out=$(cat "$tmp/out")
fails=0
[ "$status" = 1 ] || { echo "FAIL status $status (124: it hung)"; fails=1; }
[[ $out == *"vigilog: o overseer não arrancou:"* ]] || { echo "FAIL no notice: $out"; fails=1; }
[[ $out == *"overseer: planted failure"* ]] || { echo "FAIL no overseer message: $out"; fails=1; }
[ "$fails" = 0 ] && echo "front command: a failed start is said, status 1"
exit "$fails"
