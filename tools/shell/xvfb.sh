#!/usr/bin/env bash
# Runs a command under a fresh Xvfb display with private XDG directories.
# Exit 77 (skipped) only when xvfb-run is missing.
set -euo pipefail
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
tmp=$(mktemp -d /tmp/kvr-xvfb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 KVR_XVFB_TMP="$tmp"
unset WAYLAND_DISPLAY
# Runs started at the same moment (other build trees on this machine too) can
# race for one display number: start from a number of our own and try again
# when the X server could not start.
for attempt in 1 2 3; do
  rc=0
  xvfb-run -a -n $((100 + (RANDOM + $$) % 800)) -e "$tmp/xvfb.err" -s "-screen 0 1600x1000x24" "$@" || rc=$?
  if [ "$rc" -ne 0 ] && grep -qiE "already active|cannot establish|failed to start|could not create lock" "$tmp/xvfb.err" 2>/dev/null; then
    echo "Xvfb did not start (attempt $attempt), trying another display" >&2
    continue
  fi
  exit "$rc"
done
exit 1
