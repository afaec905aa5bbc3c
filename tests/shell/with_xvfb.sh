#!/bin/bash
# Runs a command on a private X server (Xvfb) through Qt's xcb platform, for what the
# offscreen platform lacks: the X11 selection that a middle click pastes.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-xvfb.XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$scratch/display" \
  >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 1200); do
  if grep -q '^[0-9]' "$scratch/display" 2>/dev/null; then break; fi
  if ! kill -0 "$xvfb" 2>/dev/null; then echo "Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
grep -q '^[0-9]' "$scratch/display" || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$scratch/display")"
export QT_QPA_PLATFORM=xcb

status=0
"$@" || status=$?
exit $status
