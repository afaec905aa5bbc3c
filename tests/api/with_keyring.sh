#!/bin/bash
# Runs a command inside a private D-Bus session with a fresh gnome-keyring whose login
# collection is unlocked with a known password. Home and XDG folders are temporary.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  exec dbus-run-session -- "$0" --inside "$@"
fi
shift

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Creates and unlocks the login keyring with this password, then serves the Secret Service.
eval "$(printf 'quorvel-test' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
# The daemon forks before it owns its bus name; a client arriving earlier would activate a
# second, locked daemon. Wait until the name is taken.
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done
export QUORVEL_KEYRING_PASSWORD=quorvel-test

status=0
"$@" || status=$?
exit $status
