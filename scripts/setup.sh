#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need and provides a
# JUCE 8 source tree: Debian's juce source package, unpacked with dpkg-source, with
# our own patches from patches/ applied on top (each says what it changes and why).
# A changed patch set unpacks the tree again. Prints the JUCE folder on its last line.
#
# A JUCE tree of your own can be used instead of the downloaded one (it needs the
# patches of patches/ applied, or the Linux web view keeps JUCE's faults):
#   LOOMWAVE_JUCE_DIR=/path/to/JUCE scripts/setup.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cacheRoot="${LOOMWAVE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/loomwave}"

juceSourcePackage="juce"
juceSuite="trixie"          # the Debian release that ships JUCE 8
juceWantedVersion="8.0.6"

packages=(
    build-essential cmake ninja-build ccache pkg-config dpkg-dev xz-utils patch
    libasound2-dev libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev libgl-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libjpeg-dev libpng-dev zlib1g-dev libflac-dev libvorbis-dev libogg-dev
    libsecret-1-dev gnome-keyring dbus dbus-x11 libjack-jackd2-dev jackd2
    xvfb xauth x11-utils x11-apps xdotool
    googletest libgtest-dev libbenchmark-dev
    clang clang-format libclang-rt-14-dev curl coreutils python3
    debootstrap lintian locales
    ardour jalv lilv-utils
    g++-mingw-w64-x86-64-posix
)

log() { printf '[setup] %s\n' "$*" >&2; }

asRoot()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installPackages()
{
    local missing=()
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done

    if [ ${#missing[@]} -eq 0 ]; then
        log "Debian packages present"
        return
    fi

    log "installing: ${missing[*]}"
    asRoot env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    asRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

source "$here/debian-mirror.sh"

# Downloads the JUCE source package (the .dsc and its tarballs) into $1, once.
fetchJuceSource()
{
    local target="$1" mirror work
    mirror="$(findDebianMirror)"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' RETURN

    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/download"
    echo "deb-src $mirror $juceSuite main" > "$work/sources.list"

    local aptOptions=(
        -o "Dir::Etc::sourcelist=$work/sources.list"
        -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$work/lists"
        -o "Dir::Cache::archives=$work/archives"
        -o "APT::Get::List-Cleanup=0"
        -o "APT::Sandbox::User=root"
    )

    log "downloading the $juceSourcePackage source package ($juceSuite) from the configured Debian archive"
    apt-get "${aptOptions[@]}" update -q >&2
    (cd "$work/download" && apt-get "${aptOptions[@]}" source --download-only -q "$juceSourcePackage" >&2)

    local dsc
    dsc="$(ls "$work"/download/${juceSourcePackage}_*.dsc | head -n 1)"
    case "$(basename "$dsc")" in
        ${juceSourcePackage}_${juceWantedVersion}*) ;;
        *) log "unexpected JUCE version: $(basename "$dsc")"; return 1 ;;
    esac

    # apt has checked the files against the signed index.
    rm -rf "$target"
    mv "$work/download" "$target"
}

# The patch set of patches/ (names and contents), as one checksum.
patchSetChecksum()
{
    (cd "$here/../patches" 2>/dev/null && for f in $(ls *.patch 2>/dev/null | sort); do echo "$f"; cat "$f"; done) \
        | sha256sum | cut -d ' ' -f 1
}

# Unpacks the source package into $2 with dpkg-source (which checks the files against
# the .dsc and applies Debian's patches), then applies ours from patches/ in order.
extractJuce()
{
    local source="$1" target="$2" dsc
    dsc="$(ls "$source"/${juceSourcePackage}_*.dsc | head -n 1)"

    rm -rf "$target.partial"
    (cd "$source" && dpkg-source -x "$dsc" "$target.partial" >&2)

    for p in $(ls "$here"/../patches/*.patch 2>/dev/null | sort); do
        log "applying $(basename "$p")"
        patch -d "$target.partial" -p1 --forward --batch --quiet < "$p" >&2 \
            || { log "$(basename "$p") does not apply"; rm -rf "$target.partial"; return 1; }
    done

    rm -rf "$target"
    mv "$target.partial" "$target"
    printf '%s\npatches %s\n' "$(basename "$dsc")" "$(patchSetChecksum)" > "$target/.loomwave-source"
}

installPackages

# A German locale, for the tests of a desktop in another language than English.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
    log "generating the de_DE.UTF-8 locale"
    asRoot sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | asRoot tee -a /etc/locale.gen >/dev/null
    asRoot locale-gen >&2
fi

# Node.js and npm for the type check of the page-side module (Debian's, unless the
# machine has its own).
if ! command -v npm >/dev/null 2>&1; then
    packages=(nodejs npm)
    installPackages
fi

if [ -n "${LOOMWAVE_JUCE_DIR:-}" ]; then
    [ -f "$LOOMWAVE_JUCE_DIR/CMakeLists.txt" ] || { log "LOOMWAVE_JUCE_DIR is not a JUCE tree"; exit 1; }
    echo "$LOOMWAVE_JUCE_DIR"
    exit 0
fi

juceDir="$cacheRoot/juce-$juceWantedVersion"
juceSource="$cacheRoot/juce-$juceWantedVersion-source"

# A changed patch set unpacks the tree again, from the source package kept beside it.
if [ ! -f "$juceDir/.loomwave-source" ] \
   || ! grep -qx "patches $(patchSetChecksum)" "$juceDir/.loomwave-source"; then
    mkdir -p "$cacheRoot"
    if ! ls "$juceSource"/${juceSourcePackage}_*.dsc >/dev/null 2>&1; then
        fetchJuceSource "$juceSource"
    fi
    extractJuce "$juceSource" "$juceDir"
fi

echo "$juceDir"
