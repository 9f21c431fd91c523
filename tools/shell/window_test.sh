#!/usr/bin/env bash
# Window test: kvr_desk under Xvfb opens window "main" at 1400x900 and shows
# the page (a screenshot shows the page's header colour inside the window).
# Exit 77 (skipped) only when xvfb-run is missing.
set -euo pipefail
desk="$1"
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
tmp=$(mktemp -d /tmp/kvr-window.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1
unset WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$here/window_check.sh" "$desk" "$tmp"
