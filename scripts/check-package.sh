#!/usr/bin/env bash
# Checks the Debian package as a user would meet it: builds it (scripts/package.sh), validates
# the desktop entry and the AppStream metadata, runs lintian (no errors allowed; the rest is
# listed), checks the files and dependencies, then unpacks it into a scratch folder (dpkg -x)
# and starts the unpacked program on the offscreen platform: it must load App from the unpacked
# private library folder and show the Login screen. The sign-in screen reads the Secret
# Service, so run it inside a D-Bus session with one (scripts/test.sh provides it).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-package: $*" >&2
  exit 1
}

deb=$(bash scripts/package.sh | tail -n1)
[ -f "$deb" ] || fail "no package was built"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

scratch=$(realpath "$(mktemp -d)")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg -x "$deb" "$root"
# The launcher is a relative link into the private library folder (/usr/lib/<arch>/kestrova).
target=$(readlink "$root/usr/bin/kestrova") || fail "/usr/bin/kestrova is not a link"
[[ $target == ../lib/*kestrova/Kestrova ]] || fail "/usr/bin/kestrova points at $target"
lib=$(dirname "$root/usr/bin/$target")
lib=$(realpath "$lib")

# The files a user gets, and nothing that belongs to the build.
for f in usr/bin/kestrova-prepare usr/bin/kestrova-upload "${lib#"$root"/}/Kestrova" "${lib#"$root"/}/libApp.so" \
  usr/share/applications/app.kestrova.Kestrova.desktop \
  usr/share/metainfo/app.kestrova.Kestrova.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/app.kestrova.Kestrova.svg \
  usr/share/icons/hicolor/48x48/apps/app.kestrova.Kestrova.png \
  usr/share/icons/hicolor/256x256/apps/app.kestrova.Kestrova.png \
  usr/share/man/man1/kestrova.1.gz usr/share/man/man1/kestrova-upload.1.gz \
  usr/lib/systemd/user/kestrova-upload@.service usr/share/doc/kestrova/copyright; do
  [ -e "$root/$f" ] || fail "missing from the package: /$f"
done
if dpkg-deb -c "$deb" | grep -Ei 'kestrova-service|render-icon|/tst_|_test$|bench_|fuzz_|screenshots|\.a$|/include/'; then
  fail "the package holds build or test files"
fi
# The host must not link App; the libraries find each other in their own folder.
! readelf -d "$lib/Kestrova" | grep NEEDED | grep -q libApp || fail "Kestrova links App"
readelf -d "$lib/libApp.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "libApp.so has no \$ORIGIN RUNPATH"

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "version: $version"
echo "depends: $depends"
# Computed by dpkg-shlibdeps (Qt, libjpeg, LibRaw) plus what is loaded at run time, which it cannot see.
for d in libqt6widgets6 libqt6network6 libjpeg62-turbo libraw20 libqt6svg6 libqt6sql6-sqlite libsecret-1-0 'gnome-keyring | libkf5wallet-bin' ca-certificates; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d"
done
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/app.kestrova.Kestrova.metainfo.xml" ||
  fail "the AppStream metadata has no release $version"

desktop-file-validate "$root/usr/share/applications/app.kestrova.Kestrova.desktop"
appstreamcli validate --no-net --strict "$root/usr/share/metainfo/app.kestrova.Kestrova.metainfo.xml"

# lintian refuses nothing as root, but says so; its tags are shown in full, errors fail.
lintian_out=$scratch/lintian.txt
lintian --fail-on error --display-info "$deb" >"$lintian_out" 2>&1 || {
  cat "$lintian_out"
  fail "lintian reports errors"
}
echo "lintian: $(grep -c '^E:' "$lintian_out" || true) errors, $(grep -c '^W:' "$lintian_out" || true) warnings, $(grep -c '^I:' "$lintian_out" || true) notes"
cat "$lintian_out"

# The unpacked copy on its own: no build folder and no library path to lean on.
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share XDG_CONFIG_HOME=$scratch/home/.config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
unset LD_LIBRARY_PATH
[ "$("$root/usr/bin/kestrova" --version)" = "Kestrova $version" ] || fail "kestrova --version is not \"Kestrova $version\""
"$root/usr/bin/kestrova" --help | grep -q -- '--check-start' || fail "kestrova --help lacks its options"
"$root/usr/bin/kestrova-prepare" --help | grep -q 'kestrova-prepare' || fail "kestrova-prepare --help prints no usage"
"$root/usr/bin/kestrova-upload" --help | grep -q -- '--list-events' || fail "kestrova-upload --help prints no usage"
# A production build talks to its own service only: the local builds' address option is refused.
set +e
"$root/usr/bin/kestrova-upload" --service-url https://127.0.0.1:1/api/ --list-events >/dev/null 2>&1
status=$?
set -e
[ "$status" = 2 ] || fail "kestrova-upload accepts --service-url in a package (exit $status)"

out=$(QT_QPA_PLATFORM=offscreen timeout 60 "$root/usr/bin/kestrova" --check-start) || {
  echo "$out"
  fail "the unpacked Kestrova did not show a screen"
}
echo "$out"
app=$(realpath "$lib/libApp.so")
grep -qxF "App library: $app" <<<"$out" || fail "App was not loaded from $lib"
grep -q '^First screen: LoginView ' <<<"$out" || fail "the first screen is not the Login screen"
# App's own dependency, when the core is a library of its own, came from the same folder.
if [ -e "$lib/libKestrovaCore.so" ]; then
  grep -q "^Loaded from $lib: .*libKestrovaCore\.so" <<<"$out" || fail "libKestrovaCore.so was not loaded from $lib"
fi

# The tool prepares a real photo with the unpacked core library.
mkdir -p "$scratch/photos"
convert -size 400x300 gradient:red-blue "$scratch/photos/a.jpg"
prepared=$("$root/usr/bin/kestrova-prepare" "$scratch/photos") || fail "kestrova-prepare failed: $prepared"
grep -q '^1 prepared, 0 skipped' <<<"$prepared" && compgen -G "$scratch/photos/out/*.jpg" >/dev/null ||
  fail "kestrova-prepare wrote no prepared copy: $prepared"
echo "check-package: all checks passed"
