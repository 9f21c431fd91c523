#!/usr/bin/env bash
# Window test: kvr_desk under Xvfb opens window "main" at 1400x900 and shows
# the page (a screenshot shows the page's header colour inside the window).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/xvfb.sh" bash -c 'bash "$0" "$1" "$KVR_XVFB_TMP"' "$here/window_check.sh" "$1"
