#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a Secret Service (gnome-keyring)
# whose login keyring is in the state the first argument names:
#   unlocked  created and unlocked for the command (no prompt is ever needed)
#   locked    created earlier with a password, now locked: using it needs an unlock prompt
#   missing   never created: storing anything needs a prompt to create one
# No prompt is ever answered. The command sees LOOMWAVE_TEST_SECRET_SERVICE set to the state.
set -eu

state="$1"
shift

case "$state" in
    unlocked|locked|missing) ;;
    *) echo "usage: $0 unlocked|locked|missing command..." >&2; exit 2 ;;
esac

if [ -z "${LOOMWAVE_IN_PRIVATE_DBUS:-}" ]; then
    export LOOMWAVE_IN_PRIVATE_DBUS=1
    exec dbus-run-session -- "$0" "$state" "$@"
fi

keyringHome="$(mktemp -d)"
keyringPid=""

stopKeyring()
{
    if [ -n "$keyringPid" ]; then
        kill "$keyringPid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$keyringPid" 2>/dev/null || break; sleep 0.1; done
    fi
    keyringPid=""
}

trap 'stopKeyring; rm -rf "$keyringHome"' EXIT

export HOME="$keyringHome"
export XDG_DATA_HOME="$keyringHome/data"
mkdir -p "$XDG_DATA_HOME"

startKeyring()
{
    eval "$("$@")"
    keyringPid="${GNOME_KEYRING_PID:-}"
    [ -n "$keyringPid" ] || keyringPid="$(pgrep -n gnome-keyring-d || true)"
}

case "$state" in
    unlocked)
        # A password on stdin creates and unlocks the login keyring without any prompt.
        startKeyring sh -c "printf 'loomwave' | gnome-keyring-daemon --unlock --components=secrets"
        ;;
    locked)
        startKeyring sh -c "printf 'loomwave' | gnome-keyring-daemon --unlock --components=secrets"
        stopKeyring
        startKeyring gnome-keyring-daemon --daemonize --components=secrets
        ;;
    missing)
        startKeyring gnome-keyring-daemon --daemonize --components=secrets
        ;;
esac

export LOOMWAVE_TEST_SECRET_SERVICE="$state"
"$@"
