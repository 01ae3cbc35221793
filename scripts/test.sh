#!/usr/bin/env bash
# Builds everything with sanitizers and runs every test: installs the system packages,
# starts a private D-Bus session with an unlocked gnome-keyring (the Secret Service the
# credential tests use), and runs CTest on the offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh

PRESET=${KESTROVA_TEST_PRESET:-test}
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j"${KESTROVA_JOBS:-$(nproc)}"

# Everything below runs inside its own D-Bus session bus, so the keyring never touches
# the user's real one.
if [ -z "${KESTROVA_IN_TEST_SESSION:-}" ]; then
  export KESTROVA_IN_TEST_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# Each test run gets a throwaway home so preferences and the keyring start empty.
TEST_HOME=$(mktemp -d)
# The keyring daemon ends with the private session bus; only the throwaway home is ours to remove.
trap 'rm -rf "$TEST_HOME"' EXIT
export HOME=$TEST_HOME XDG_DATA_HOME=$TEST_HOME/.local/share XDG_CONFIG_HOME=$TEST_HOME/.config
export XDG_RUNTIME_DIR=$TEST_HOME/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# An unlocked login keyring with a throwaway password (an empty one makes the daemon ask for
# one through a prompter, which has no display here).
eval "$(printf 'kestrova-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL

# Sanitizers, leak detection included; leaks that system libraries make by design (fonts,
# D-Bus, GLib, OpenSSL's tables) are listed in scripts/lsan.supp, never our own.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# --- Debian package (scripts/check-package.sh) -------------------------------------------
# Built from the `default` preset in build/default, checked, unpacked and started to its
# Login screen inside this session. KESTROVA_SKIP_PACKAGE=1 leaves it out.
if [ -z "${KESTROVA_SKIP_PACKAGE:-}" ]; then
  bash scripts/check-package.sh
fi
# --- end of the package check --------------------------------------------------------------

# Short fuzzing runs of the parsers of outside input (own clang build), before the suite.
if [ -f scripts/fuzz-smoke.sh ] && [ -z "${KESTROVA_SKIP_FUZZ:-}" ]; then
  bash scripts/fuzz-smoke.sh
fi

cd "build/$PRESET"
ctest --output-on-failure --timeout 600 -j2 "$@"
