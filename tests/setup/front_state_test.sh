#!/bin/bash
# The state directory the front command hands its overseer (--state DIR):
# VIGILOG_STATE when set; else, without VIGILOG_DIR, $XDG_STATE_HOME/vigilog
# or ~/.local/state/vigilog (its parent made); with VIGILOG_DIR and no
# VIGILOG_STATE, none.  A planted overseer records its arguments and ends.
# Runs in a private /tmp (a mount namespace of its own), where no other
# system's FIFOs can be found.
#   front_state_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
if [ "${FRONT_STATE_INSIDE:-}" != 1 ]; then
  exec unshare --mount --map-root-user --fork env FRONT_STATE_INSIDE=1 bash "$0" "$@" ||
    { echo "no mount namespace: skipped"; exit 77; }
fi
mount -t tmpfs tmpfs /tmp 2>/dev/null || { echo "no tmpfs on /tmp: skipped"; exit 77; }
tmp=$(mktemp -d "$build/front-state-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
for p in daemon interp printer; do ln -s "$build/$p" "$tmp/$p"; done
printf '#!/bin/sh\necho "$*" >"%s/args"\nexit 1\n' "$tmp" >"$tmp/overseer"
chmod +x "$tmp/overseer"
mkdir -m 700 "$tmp/instance"

fails=0
# env assignments for the front command, then the arguments expected
check() {
  local want=$1
  shift
  rm -f "$tmp/args"
  env -u VIGILOG_STATE -u VIGILOG_DIR -u XDG_STATE_HOME VIGILOG_BUILD_DIR="$tmp" "$@" \
    timeout -k 5 60 "$src/tools/vigilog" </dev/null >/dev/null 2>&1
  local got
  got=$(cat "$tmp/args" 2>/dev/null)
  if [ "$got" != "$want" ]; then
    echo "FAIL with $*: overseer got '$got', want '$want'"
    fails=1
  fi
}
# (the front command's own default, --line-text, follows the state)
check "--state $tmp/mine --line-text" VIGILOG_STATE="$tmp/mine"
check "--state $tmp/mine --line-text" VIGILOG_STATE="$tmp/mine" VIGILOG_DIR="$tmp/instance"
check "--state $tmp/xdg/vigilog --line-text" XDG_STATE_HOME="$tmp/xdg" HOME="$tmp/home"
[ -d "$tmp/xdg" ] || { echo "FAIL: $tmp/xdg not made"; fails=1; }
check "--state $tmp/home/.local/state/vigilog --line-text" HOME="$tmp/home"
[ -d "$tmp/home/.local/state" ] || { echo "FAIL: ~/.local/state not made"; fails=1; }
check "--line-text" VIGILOG_DIR="$tmp/instance" XDG_STATE_HOME="$tmp/xdg"
[ "$fails" = 0 ] && echo "front command: the state directory as the environment says"
exit "$fails"
