#!/usr/bin/env bash
# Builds everything and runs the whole test suite (set-up included):
#  1. the main build: unit, loopback, web view, hosted-module and standalone tests,
#     and the bench check (scripts/run.sh --check) with the files it leaves;
#  2. the format check (clang-format against .clang-format, before the tests) and the
#     compile check of the Windows platform sources (MinGW-w64, syntax and types);
#  3. the type check of the page-side module and the workbench page (TypeScript);
#  4. a sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer), compiled
#     at low priority while the main suite runs: the suite again under the sanitizers,
#     and the state-document fuzzers for a bounded time.
# The time each stage took is printed at the end.
# LOOMWAVE_FUZZ_SECONDS sets the fuzzing time (default 60; 0 skips it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Where the time goes, printed at the end.
stages=()
stageStart=$SECONDS
stage() { stages+=("$(printf '%-28s %5d s' "$1" $((SECONDS - stageStart)))"); stageStart=$SECONDS; }
report() { printf '[test] %s\n' "${stages[@]}" "$(printf '%-28s %5d s' "total" "$SECONDS")" >&2; }
trap report EXIT

scripts/setup.sh >/dev/null
stage "set-up"
scripts/build.sh
stage "build"
scripts/check-format.sh

# The sanitizer build compiles at the lowest priority while the main suite runs: the
# suite mostly waits (on web views, servers and hosts), and the two cores would idle.
mkdir -p build
sanitizerLog="build/sanitizer-build.log"
nice -n 19 scripts/test-sanitizers.sh --build-only > "$sanitizerLog" 2>&1 &
sanitizerBuild=$!

display=(xvfb-run -a -s "-screen 0 1280x1024x24")

(cd build && "${display[@]}" ctest --output-on-failure --no-tests=error) || { kill "$sanitizerBuild" 2>/dev/null; exit 1; }
stage "tests (with the sanitizer build beside them)"

scripts/check-windows-sources.sh

(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent check)
stage "Windows sources and TypeScript"

if ! wait "$sanitizerBuild"; then
    tail -n 40 "$sanitizerLog" >&2
    exit 1
fi
stage "rest of the sanitizer build"

scripts/test-sanitizers.sh
stage "sanitizer tests and fuzzing"
