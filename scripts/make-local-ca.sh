#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for the local
# event-photo service on loopback (127.0.0.1, ::1, localhost).
#
#   make-local-ca.sh OUTDIR   writes OUTDIR/ca.pem, ca.key, server.pem, server.key
#
# Files that already exist are kept, so builds and the run script can call it every
# time. The CA key never leaves OUTDIR and is readable by its owner only.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$1
mkdir -p "$OUT"
cd "$OUT"
umask 077

if [ -s ca.pem ] && [ -s ca.key ] && [ -s server.pem ] && [ -s server.key ]; then
  exit 0
fi

# Work in a private scratch folder and move finished files into place, so that two
# builds running this at once never see a half-written certificate.
TMP=$(mktemp -d "./.ca-XXXXXX")
trap 'rm -rf "$TMP"' EXIT

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$TMP/ca.key" 2>/dev/null
  openssl req -x509 -new -key "$TMP/ca.key" -sha256 -days 3650 \
    -subj "/CN=Kestrova local test CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$TMP/ca.pem"
  # A new CA invalidates any server certificate signed by an older one.
  rm -f server.pem server.key
  mv -f "$TMP/ca.key" ca.key
  mv -f "$TMP/ca.pem" ca.pem
fi

if [ ! -s server.pem ] || [ ! -s server.key ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$TMP/server.key" 2>/dev/null
  openssl req -new -key "$TMP/server.key" -subj "/CN=localhost" -out "$TMP/server.csr"
  cat > "$TMP/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  openssl x509 -req -in "$TMP/server.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -CAserial "$TMP/ca.srl" -sha256 -days 825 -extfile "$TMP/server.ext" \
    -out "$TMP/server.pem" 2>/dev/null
  mv -f "$TMP/server.key" server.key
  mv -f "$TMP/server.pem" server.pem
fi
# The certificates are public; only the keys stay private.
chmod 644 ca.pem server.pem
