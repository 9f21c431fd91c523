#!/usr/bin/env bash
# Runs inside Xvfb (see window_test.sh).
set -uo pipefail
desk="$1"
tmp="$2"
"$desk" > "$tmp/desk.out" 2> "$tmp/desk.err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
trap cleanup EXIT

fail() {
  echo "window test FAILED: $*"
  echo "--- kvr_desk stderr"; cat "$tmp/desk.err"
  exit 1
}

# Without a window manager the window is mapped first and placed a moment
# later, so wait (bounded) for its final geometry before judging it.
info=""
width="" height="" x="" y=""
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || fail "kvr_desk ended early"
  if info=$(xwininfo -name Trevaqo 2>/dev/null); then
    width=$(awk '/Width:/ {print $2}' <<< "$info")
    height=$(awk '/Height:/ {print $2}' <<< "$info")
    x=$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")
    y=$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")
    [ "$width" = 1400 ] && [ "$height" = 900 ] && [ "$x" = 100 ] && [ "$y" = 50 ] && break
  fi
  sleep 0.2
done
[ -n "$info" ] || fail "no window titled Trevaqo"
[ "$width" = 1400 ] && [ "$height" = 900 ] || fail "window is ${width}x${height}, not 1400x900"
# Centred on the 1600x1000 screen.
[ "$x" = 100 ] && [ "$y" = 50 ] || fail "window at ${x},${y}, not centred"

# The user may shrink it to 1200x800 and no further.
hints=$(xprop -name Trevaqo WM_NORMAL_HINTS 2>/dev/null)
grep -q "minimum size: 1200 by 800" <<< "$hints" || fail "minimum size hint missing: $hints"

# The page's header band (#0b6e4f) appears once the page has loaded.
colour=""
for _ in $(seq 1 75); do
  import -window root "$tmp/shot.png" 2>/dev/null
  colour=$(/usr/bin/convert "$tmp/shot.png" -crop "1x1+$((x + 400))+$((y + 36))" -format '%[hex:p{0,0}]' info: 2>/dev/null)
  case "$colour" in 0B6E4F*) break ;; esac
  sleep 0.2
done
case "$colour" in
  0B6E4F*) sleep 1; import -window root "$tmp/shot.png" 2>/dev/null; cp "$tmp/shot.png" /tmp/kvr-window-last.png 2>/dev/null; echo "window test passed (1400x900, page shown)" ;;
  *) cp "$tmp/shot.png" /tmp/kvr-window-failed.png 2>/dev/null; fail "page not shown (pixel $colour; screenshot /tmp/kvr-window-failed.png)" ;;
esac
