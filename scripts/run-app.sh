#!/usr/bin/env bash
# Starts the app; on a machine without a display it runs under a virtual X server.
set -euo pipefail
app=$1
shift || true
# The stand-in core's loopback peer shows a picture: where the pointer is and the last key it received.
export PARLANE_LOOPBACK_PICTURE="${PARLANE_LOOPBACK_PICTURE:-1}"
# A first connection to a product device pairs; the other side allows it a few seconds later by itself.
export PARLANE_REQUIRE_PAIRING="${PARLANE_REQUIRE_PAIRING:-1}"
# PARLANE_VELMORA_PEER=1 makes that peer a product Mac: screens to add and close, workspaces, file drops.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-app: no display found; starting Velmora under xvfb-run (a virtual X server, nothing is shown)"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
fi
exec "$app" "$@"
