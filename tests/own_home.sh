#!/bin/sh
# Runs one test program with a home of its own, made empty for it and removed after it, so
# no test starts from what another left behind (a saved locale, a preferences file, a cache).
# The session bus and its keyring stay shared; tests that use them hold a lock in CTest.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-test-home.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
chmod 700 "$home/run"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/run "$@"
