#!/bin/sh
# Starts Halvane from its installation folder: the desktop window when a
# display is available, else the backend alone (its web interface on
# http://127.0.0.1:8787 unless MORVA_LITE_PORT says otherwise).
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$HERE/Halvane" ]; then
  exec "$HERE/Halvane" "$@"
fi
exec "$HERE/backend/halvane-backend" "$@"
