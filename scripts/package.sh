#!/usr/bin/env bash
# Builds the Debian package of Kestrova from the `default` preset (the production service) and
# prints only the package's path on standard output. Arguments go to CMake's configure step:
#   bash scripts/package.sh -DKESTROVA_API_BASE_URL=https://photos.example.org/api/ \
#                           -DKESTROVA_WEB_BASE_URL=https://photos.example.org/
# KESTROVA_PACKAGE_BUILD_DIR picks the build folder (build/default), KESTROVA_JOBS the number of
# compile jobs (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

BUILD_DIR=${KESTROVA_PACKAGE_BUILD_DIR:-build/default}
# The local service is not part of the package, so it is not built either.
# Progress goes to standard error, so standard output carries only the package's path.
cmake --preset default -B "$BUILD_DIR" -DKESTROVA_BUILD_SERVICE=OFF "$@" >&2
# An extra CA names a file on this machine and widens whom the program trusts: fine for a local
# build, never for a package that others install. They add such a CA to the system's store.
extra_ca=$(sed -n 's/^KESTROVA_EXTRA_CA_FILE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [ -n "$extra_ca" ]; then
  echo "package.sh: KESTROVA_EXTRA_CA_FILE is set ($extra_ca); a package must not carry it" >&2
  exit 1
fi
cmake --build "$BUILD_DIR" -j"${KESTROVA_JOBS:-$(nproc)}" >&2
rm -f "$BUILD_DIR"/kestrova_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >&2)
deb=$(ls "$BUILD_DIR"/kestrova_*.deb)
echo "$(realpath "$deb")"
