#!/usr/bin/env bash
# Builds and runs the turnaround benchmark (Release) and prints its figures. The sign-in token
# goes to the Secret Service, so everything runs inside a private D-Bus session with a
# throwaway, unlocked gnome-keyring and a throwaway home.
#
#   bench/turnaround/run.sh [--count N] [--rounds N]     (default: 200 photos, 2 rounds)
#   BUILD_DIR=... to use another build folder (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}

if [ -z "${KESTROVA_IN_BENCH_SESSION:-}" ]; then
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target bench_turnaround -j2
  export KESTROVA_IN_BENCH_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LC_ALL=C.UTF-8
BENCH_HOME=$(mktemp -d)
trap 'rm -rf "$BENCH_HOME"' EXIT
export HOME=$BENCH_HOME XDG_DATA_HOME=$BENCH_HOME/.local/share XDG_CONFIG_HOME=$BENCH_HOME/.config
export XDG_RUNTIME_DIR=$BENCH_HOME/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'kestrova-bench' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL

# The upload call writes each reply on standard output; only the figures are kept.
"$BUILD_DIR/bin/bench_turnaround" "$@" | grep -v '^{'
