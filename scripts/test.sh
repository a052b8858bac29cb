#!/usr/bin/env bash
# Builds everything and runs the whole test suite (set-up included):
#  1. the main build: unit, loopback, web view, hosted-module and standalone tests,
#     and the bench check (scripts/run.sh --check) with the files it leaves;
#  2. the format check (clang-format against .clang-format, before the tests) and the
#     compile check of the Windows platform sources (MinGW-w64, syntax and types);
#  3. the type check of the page-side module and the workbench page (TypeScript);
#  4. a sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer):
#     the lifetime tests again, and the state-document fuzzer for a bounded time.
# LOOMWAVE_FUZZ_SECONDS sets the fuzzing time (default 60; 0 skips it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/build.sh
scripts/check-format.sh

display=(xvfb-run -a -s "-screen 0 1280x1024x24")

(cd build && "${display[@]}" ctest --output-on-failure --no-tests=error)

scripts/check-windows-sources.sh

(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent check)

scripts/test-sanitizers.sh
