#!/usr/bin/env bash
# Builds and runs the upload-run and grid benchmarks (Release) and prints their figures.
# The sign-in token goes to the Secret Service, so everything runs inside a private D-Bus
# session with a throwaway, unlocked gnome-keyring and a throwaway home.
#
#   bench/upload_run/run.sh [run|grid|all|states|throughput] [--count N] [--photos DIR]
#   (default: all, which is run and grid)
#   BUILD_DIR=... to use another build folder (default build/bench)
#   THROUGHPUT_CORES="8": only these core counts; FIRST_CORE=N: throughput pins to the cores from N on (moved down where too few are left),
#   so that a shared machine's other work can keep to the cores below
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}

if [ -z "${KESTROVA_IN_BENCH_SESSION:-}" ]; then
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target bench_upload_figures -j"$(nproc)"
  export KESTROVA_IN_BENCH_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

WHAT=${1:-all}
shift || true

export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LC_ALL=C.UTF-8
BENCH_HOME=$(mktemp -d)
# The keyring daemon leaves with the session bus; it prints no pid to kill (and "kill 0"
# would hit this whole process group).
trap 'rm -rf "$BENCH_HOME"' EXIT
export HOME=$BENCH_HOME XDG_DATA_HOME=$BENCH_HOME/.local/share XDG_CONFIG_HOME=$BENCH_HOME/.config
export XDG_RUNTIME_DIR=$BENCH_HOME/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A non-empty password: with an empty one the daemon asks through a prompter, which has no
# display here.
eval "$(printf 'kestrova-bench' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL

BENCH=$BUILD_DIR/bin/bench_upload_figures
status=0
# The upload call writes each reply on standard output; only the figures are kept.
if [ "$WHAT" = run ] || [ "$WHAT" = all ]; then
  "$BENCH" run "$@" | grep -v '^{' || status=1
fi
if [ "$WHAT" = grid ] || [ "$WHAT" = all ]; then
  "$BENCH" grid "$@" | grep -v '^{' || status=1
fi
if [ "$WHAT" = states ]; then
  "$BENCH" states "$@" | grep -v '^{' || status=1
fi
# Photos per second against our own preparation as wide as the cores, pinned to 2, 4 and 8
# cores in turn (fewer where the machine has fewer); the photos are made once and shared
# (or taken from --photos). The service runs on the cores left over.
if [ "$WHAT" = throughput ]; then
  SHARED=$(mktemp -d)
  trap 'rm -rf "$BENCH_HOME" "$SHARED"' EXIT
  ALL=$(nproc --all)
  for cores in ${THROUGHPUT_CORES:-2 4 8}; do
    [ "$cores" -le "$ALL" ] || continue
    first=${FIRST_CORE:-0}
    [ $((first + cores)) -le "$ALL" ] || first=$((ALL - cores))
    args=(--photos "$SHARED")
    [[ " $* " == *" --photos "* ]] && args=()
    taskset -c "$first-$((first + cores - 1))" "$BENCH" throughput "${args[@]}" "$@" |
      grep -v '^{' || status=1
  done
fi
exit $status
