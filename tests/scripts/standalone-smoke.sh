#!/usr/bin/env bash
# Starts the standalone program under the current X display, waits for its
# window, checks the window's size, clicks the window's close button, and checks
# that it exits cleanly and saved its settings with the plug-in's state.
set -u
program="$1"

[ -n "${DISPLAY:-}" ] || { echo "no X display; run the tests under xvfb-run"; exit 1; }

home="$(mktemp -d)"
trap 'kill -9 "$pid" 2>/dev/null; rm -rf "$home"' EXIT

HOME="$home" TMPDIR="$home" DBUS_SESSION_BUS_ADDRESS=disabled: "$program" > "$home/out.log" 2>&1 &
pid=$!

geometry=""
for _ in $(seq 1 100); do
    # The top-level window is the largest one with the program's title.
    line="$(xwininfo -root -children 2>/dev/null | grep '"Loomwave Beta"' \
            | awk '{ match ($0, /[0-9]+x[0-9]+\+/); g = substr ($0, RSTART, RLENGTH); split (g, d, "x"); print d[1], $1, g }' \
            | sort -n | tail -n 1)"
    geometry="$(echo "$line" | awk '{ print $3 }')"
    [ -n "$geometry" ] && [ "${geometry%%x*}" -ge 640 ] && break
    kill -0 "$pid" 2>/dev/null || { echo "program exited early"; cat "$home/out.log"; exit 1; }
    sleep 0.2
done

[ -n "$geometry" ] || { echo "no window titled 'Loomwave Beta' appeared"; exit 1; }
width="${geometry%%x*}"
height="${geometry#*x}"; height="${height%+}"
echo "window: ${width}x${height}"

# The editor is at least its minimum size (640 x 560).
[ "$width" -ge 640 ] && [ "$height" -ge 560 ] || { echo "window too small"; exit 1; }

# The close button is the right-most button of the window's own title bar.
position="$(xwininfo -root -children 2>/dev/null | grep '"Loomwave Beta"' | grep "${width}x${height}+" | grep -oE '\+[0-9]+\+[0-9]+' | head -n 1)"
left="$(echo "$position" | cut -d+ -f2)"
top="$(echo "$position" | cut -d+ -f3)"
sleep 1
xdotool mousemove $((left + width - 14)) $((top + 13)) click 1

for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done

if kill -0 "$pid" 2>/dev/null; then
    echo "program did not quit"
    exit 1
fi

wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$home/out.log"; exit 1; }

settings="$(find "$home" -name 'Loomwave Beta.settings' | head -n 1)"
[ -n "$settings" ] || { echo "no settings file written"; exit 1; }

# The web view's helper process ends with the program even when the program is
# killed outright (a crashed host must not leave it running).
HOME="$home" TMPDIR="$home" DBUS_SESSION_BUS_ADDRESS=disabled: "$program" > "$home/out2.log" 2>&1 &
pid=$!

helpers=""
for _ in $(seq 1 100); do
    helpers="$(pgrep -P "$pid" -f -- '--juce-gtkwebkitfork-child' || true)"
    [ -n "$helpers" ] && break
    sleep 0.1
done

[ -n "$helpers" ] || { echo "no web view helper process started"; exit 1; }
sleep 1
kill -9 "$pid"
wait "$pid" 2>/dev/null

for _ in $(seq 1 50); do
    alive=""
    for helper in $helpers; do kill -0 "$helper" 2>/dev/null && alive="$alive $helper"; done
    [ -z "$alive" ] && break
    sleep 0.1
done

[ -z "$alive" ] || { echo "web view helper left running after its program was killed:$alive"; kill -9 $alive; exit 1; }

grep -q 'filterState' "$settings" || { echo "settings hold no plug-in state"; exit 1; }
# A fresh installation starts with the audio input muted (a possible feedback loop).
grep -q 'name="shouldMuteInput" val="1"' "$settings" || { echo "input not muted by default"; exit 1; }
echo "settings: ${settings#$home/}"
exit 0
