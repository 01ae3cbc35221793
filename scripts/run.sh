#!/usr/bin/env bash
# Runs the whole product on this machine: installs the system packages, makes the local
# CA, builds with the `local` preset, starts the local event-photo service on
# https://127.0.0.1:8443/ with a demo account, and starts Kestrova against it. The
# service stops when the application exits.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
bash scripts/make-local-ca.sh "$ROOT/build/local-ca"

cmake --preset local >/dev/null
cmake --build --preset local -j"$(nproc)"

DATA=$ROOT/build/local-data
mkdir -p "$DATA"
chmod 700 "$DATA"
# The demo password is made once per machine and kept in a settings file readable only by
# its owner; it never appears on a command line.
SETTINGS=$DATA/demo.ini
if [ ! -s "$SETTINGS" ]; then
  ( umask 077
    printf 'seed-demo=true\ndemo-email=demo@kestrova.local\ndemo-password=%s\n' \
      "$(openssl rand -base64 12 | tr -d '/+=' | cut -c1-12)" > "$SETTINGS" )
fi
EMAIL=$(sed -n 's/^demo-email=//p' "$SETTINGS")
PASSWORD=$(sed -n 's/^demo-password=//p' "$SETTINGS")

LOG=$DATA/service.log
"$ROOT/build/local/bin/kestrova-service" \
  --settings "$SETTINGS" \
  --listen 127.0.0.1 --port 8443 --base-path /api/ \
  --cert "$ROOT/build/local-ca/server.pem" --key "$ROOT/build/local-ca/server.key" \
  --data "$DATA" --log-requests >"$LOG" 2>&1 &
SERVICE_PID=$!
trap 'kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true' EXIT

# Wait until the service says it listens (or has died).
for _ in $(seq 1 100); do
  grep -q '^listening ' "$LOG" 2>/dev/null && break
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "The local service did not start:" >&2
    cat "$LOG" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^listening ' "$LOG" || { echo "The local service did not start in time." >&2; exit 1; }

cat <<INFO

  Local event-photo service: https://127.0.0.1:8443/api/  (web page: https://127.0.0.1:8443/)
  Demo account e-mail:    $EMAIL
  Demo account password:  $PASSWORD
  (kept in $SETTINGS; photos land in $DATA/photos/<event id>/)

INFO

"$ROOT/build/local/bin/Kestrova" "$@"
