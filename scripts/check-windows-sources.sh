#!/usr/bin/env bash
# Compiles the Windows sources of the platform layer (source/platform/*_windows.cpp) on
# this machine with the MinGW-w64 cross compiler, syntax and types only: nothing is
# generated or linked. JUCE 8 cannot be built with MinGW, so <juce_core/juce_core.h>
# comes from tests/windows/juce_core/juce_core.h, a header that declares the part of
# JUCE these files use, exactly as JUCE 8 declares it; windows.h and the other Win32
# headers are MinGW-w64's.
#
# Prints one line per file and exits non-zero when any of them does not compile.
# The POSIX-threads build of the compiler is used: the win32-threads one (GCC 12) has
# no std::mutex.
#
# -Wpedantic rejects what MSVC would not take either (variable-length arrays, say), and
# -Wmissing-declarations an exported function whose definition no longer matches its
# declaration in the header. All warnings are errors: MinGW's own headers produce none
# with these options (GCC does not report warnings from system headers).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

compiler="${LOOMWAVE_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"

if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "windows sources: $compiler not found (scripts/setup.sh installs g++-mingw-w64-x86-64-posix)" >&2
    exit 1
fi

flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Wmissing-declarations -Werror
       -I tests/windows -I source)

shopt -s nullglob
files=(source/platform/*_windows.cpp)

if [ ${#files[@]} -eq 0 ]; then
    echo "windows sources: no source/platform/*_windows.cpp found" >&2
    exit 1
fi

failed=0
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

for file in "${files[@]}"; do
    start=$EPOCHREALTIME

    if "$compiler" "${flags[@]}" "$file" >"$log" 2>&1; then
        printf 'windows sources: ok     %s (%s s)\n' "$file" "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
    else
        printf 'windows sources: FAILED %s\n' "$file"
        sed 's/^/    /' "$log"
        failed=1
    fi
done

exit $failed
