#!/usr/bin/env bash
# Configures and builds everything in ./build (set-up included). Idempotent.
# LOOMWAVE_BUILD_TARGETS, when set, names the targets to build instead of all.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/build-env.sh

buildDir="${LOOMWAVE_BUILD_DIR:-build}"

if [ ! -f "$buildDir/CMakeCache.txt" ] || ! grep -q "LOOMWAVE_JUCE_DIR:PATH=$juceDir\$" "$buildDir/CMakeCache.txt"; then
    cmake -S . -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMWAVE_JUCE_DIR="$juceDir" "$@"
fi

targets=()
for t in ${LOOMWAVE_BUILD_TARGETS:-}; do targets+=(--target "$t"); done

cmake --build "$buildDir" "${targets[@]}"
