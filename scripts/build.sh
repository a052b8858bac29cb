#!/usr/bin/env bash
# Configures and builds everything in ./build (set-up included). Idempotent.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

juceDir="$(scripts/setup.sh | tail -n 1)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"   # lets another clone of the tree reuse the cache
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

buildDir="${LOOMWAVE_BUILD_DIR:-build}"

if [ ! -f "$buildDir/CMakeCache.txt" ] || ! grep -q "LOOMWAVE_JUCE_DIR:PATH=$juceDir\$" "$buildDir/CMakeCache.txt"; then
    cmake -S . -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMWAVE_JUCE_DIR="$juceDir" "$@"
fi

cmake --build "$buildDir"
