#!/usr/bin/env bash
# Builds the Debian package of the plug-in (set-up and build included):
#
#   scripts/package.sh            -> build/loomwave-beta_<version>_amd64.deb
#   scripts/package.sh --lintian  the same, then Debian's package checker on it; the exit
#                                 status is not 0 when lintian reports an error
#
# The package holds the VST3 module (/usr/lib/vst3/Loomwave Beta.vst3), the LV2 plug-in
# (/usr/lib/lv2/Loomwave Beta.lv2) and the standalone program (/usr/bin/loomwave-beta,
# with a menu entry, an icon and a manual page). The binaries are those of the main
# build (optimised, RelWithDebInfo) with their symbols and debugging information
# stripped. Depends is what dpkg-shlibdeps finds, plus the libraries the program
# opens with dlopen, which dpkg-shlibdeps cannot see (WebKitGTK 4.1, its JavaScriptCore
# and libsoup, GTK 3, and the X11 libraries).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runLintian=0
case "${1:-}" in
    "") ;;
    --lintian) runLintian=1 ;;
    *) echo "usage: scripts/package.sh [--lintian]" >&2; exit 2 ;;
esac

log() { printf '[package] %s\n' "$*" >&2; }

export LOOMWAVE_BUILD_TARGETS="LoomwaveBeta_VST3 LoomwaveBeta_LV2 LoomwaveBeta_Standalone"
scripts/build.sh >&2

name=loomwave-beta
version="$(sed -n 's/^project (LoomwaveBeta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
maintainer="${LOOMWAVE_PACKAGE_MAINTAINER:-Loomwave <support@loomwave.io>}"
artefacts="build/LoomwaveBeta_artefacts/RelWithDebInfo"
work="build/package"
root="$work/root"
deb="build/${name}_${version}_amd64.deb"

[ -n "$version" ] || { log "no version in CMakeLists.txt"; exit 1; }

# The changelog's newest entry is this version.
changelogVersion="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' packaging/changelog)"
[ "$changelogVersion" = "$version" ] \
    || { log "packaging/changelog starts with $changelogVersion, the plug-in is $version"; exit 1; }

rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/vst3" "$root/usr/lib/lv2" \
         "$root/usr/share/applications" "$root/usr/share/icons/hicolor/scalable/apps" \
         "$root/usr/share/doc/$name" "$root/usr/share/man/man1"

cp -a "$artefacts/VST3/Loomwave Beta.vst3" "$root/usr/lib/vst3/"
cp -a "$artefacts/LV2/Loomwave Beta.lv2" "$root/usr/lib/lv2/"
install -m 0755 "$artefacts/Standalone/Loomwave Beta" "$root/usr/bin/$name"

install -m 0644 packaging/$name.desktop "$root/usr/share/applications/"
install -m 0644 packaging/$name.svg "$root/usr/share/icons/hicolor/scalable/apps/"
install -m 0644 packaging/copyright "$root/usr/share/doc/$name/copyright"
gzip -9n < packaging/changelog > "$root/usr/share/doc/$name/changelog.gz"
gzip -9n < packaging/$name.1 > "$root/usr/share/man/man1/$name.1.gz"

# Shipped binaries carry no symbols or debugging information (as dh_strip leaves them).
binaries=()
while IFS= read -r -d '' f; do binaries+=("$f"); done \
    < <(find "$root/usr" -type f \( -name '*.so' -o -path "$root/usr/bin/*" \) -print0)

for f in "${binaries[@]}"; do
    case "$f" in
        *.so) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"; chmod 0644 "$f" ;;
        *)    strip --remove-section=.comment --remove-section=.note "$f" ;;
    esac
done

find "$root" -type d -exec chmod 0755 {} +
find "$root/usr" -type f ! -path "$root/usr/bin/*" -exec chmod 0644 {} +

# What the binaries link against, as dpkg-shlibdeps reads it (it wants a debian/control).
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" > "$work/shlibs/debian/control"
top="$PWD"
linked="$(cd "$work/shlibs" && dpkg-shlibdeps -O "${binaries[@]/#/$top/}" | sed -n 's/^shlibs:Depends=//p')"
[ -n "$linked" ] || { log "dpkg-shlibdeps found nothing"; exit 1; }

# Opened with dlopen (by name, at run time), so invisible to dpkg-shlibdeps.
opened="libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, libsoup-3.0-0, libgtk-3-0"
opened+=", libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1"

installedSize="$(du -sk --exclude=DEBIAN "$root" | cut -f 1)"

cat > "$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installedSize
Depends: $linked, $opened
Recommends: gnome-keyring | org.freedesktop.secrets, fonts-dejavu-core | fonts-liberation2
Suggests: libjack-jackd2-0 | libjack0
Section: sound
Priority: optional
Homepage: https://www.loomwave.io
Description: AI music generation from Loomwave in the audio workstation
 Loomwave Beta brings Loomwave's web app for AI music generation into a digital
 audio workstation, as a VST3 and LV2 audio effect and as a standalone program.
 The plug-in's window shows the web app and gives it what a web page cannot
 have: a recording of the track's input, the host's tempo, a workspace kept in
 the host project, a local cache of generated audio files with a trash, file
 drags onto the workstation's tracks, and a remembered sign-in. The audio
 passes through unchanged.
EOF

(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
log "$deb ($(du -h "$deb" | cut -f 1))"

if [ "$runLintian" = 1 ]; then
    # Exit status 2 is an error found; tags below error level are printed, not fatal.
    lintian --info --fail-on error "$deb"
fi

echo "$deb"
