#!/usr/bin/env bash
# Builds kestrova-service without sanitizers from this tree and from an older revision (by
# default the last one before the service moved to libmicrohttpd), then runs service_probe
# on both, side by side. Uses the test build's probe and test CA. That older service is built
# on Qt HttpServer (qt6-httpserver-dev), which the project itself no longer needs, so
# scripts/install-deps.sh does not install it.
#
#   bench/service_probe/run.sh [BUILD_DIR] [OLD_REVISION] [scenario...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/test}" && pwd)
OLD=${2:-$(git -C "$ROOT" log -1 --format=%H --grep='^Local service on libmicrohttpd')~1}
shift $(( $# > 2 ? 2 : $# ))
WORK=$BUILD/service-probe

# A small project around one copy of service/, built on its own.
build_service() {
  local src=$1 dir=$2 qt="Core Network Sql"
  if grep -q 'Qt6::HttpServer' "$src/CMakeLists.txt"; then
    qt="$qt HttpServer"
  fi
  mkdir -p "$dir"
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kestrova_service_probe LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)
set(KESTROVA_WARNINGS -Wall)
find_package(Qt6 REQUIRED COMPONENTS $qt)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
add_subdirectory($src service)
CMAKE
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir/build" --target kestrova-service -j2 >/dev/null
}

rm -rf "$WORK/old-src"
mkdir -p "$WORK/old-src"
git -C "$ROOT" archive "$OLD" service | tar -x -C "$WORK/old-src"
build_service "$WORK/old-src/service" "$WORK/old"
build_service "$ROOT/service" "$WORK/new"
cmake --build "$BUILD" --target service_probe -j2 >/dev/null

"$BUILD/bin/service_probe" --ca-dir "$BUILD/test-ca" \
  --before "$WORK/old/build/service/kestrova-service" \
  --service "$WORK/new/build/service/kestrova-service" "$@"
