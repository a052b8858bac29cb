#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a Secret Service
# (gnome-keyring) whose login keyring is created and unlocked for it.
set -eu

if [ -z "${LOOMWAVE_IN_PRIVATE_DBUS:-}" ]; then
    export LOOMWAVE_IN_PRIVATE_DBUS=1
    exec dbus-run-session -- "$0" "$@"
fi

keyringHome="$(mktemp -d)"
trap 'kill "${keyringPid:-0}" 2>/dev/null; rm -rf "$keyringHome"' EXIT

export HOME="$keyringHome"
export XDG_DATA_HOME="$keyringHome/data"
mkdir -p "$XDG_DATA_HOME"

# A password on stdin creates and unlocks the login keyring without any prompt.
eval "$(printf 'loomwave' | gnome-keyring-daemon --unlock --components=secrets)"
keyringPid="${GNOME_KEYRING_PID:-}"
[ -n "$keyringPid" ] || keyringPid="$(pgrep -n gnome-keyring-d || true)"

export LOOMWAVE_TEST_SECRET_SERVICE=1
"$@"
