#!/usr/bin/env bash
# The sanitizer stage of the test suite: builds the tests and the two state-document
# fuzzers with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# ./build-sanitizers, runs the test suite again under them, then fuzzes the state
# document for LOOMWAVE_FUZZ_SECONDS in all (default 60; 0 skips fuzzing), half
# through a processor and half through the reader and writer alone.
# For a long local run: LOOMWAVE_FUZZ_SECONDS=14400 scripts/test-sanitizers.sh
# With --build-only it builds and stops (the test command builds while the main suite runs).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/build-env.sh
buildDir=build-sanitizers

if [ ! -f "$buildDir/CMakeCache.txt" ]; then
    cmake -S . -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DLOOMWAVE_SANITIZERS=ON -DLOOMWAVE_JUCE_DIR="$juceDir"
fi

fuzzers=(StateDocumentFuzzer StateDocumentRoundTripFuzzer)
cmake --build "$buildDir" --target LoomwaveTests "${fuzzers[@]}"

if [ "${1:-}" = --build-only ]; then
    exit 0
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"

display=(xvfb-run -a -s "-screen 0 1280x1024x24")

# The whole suite but the credential-store tests (which need their own D-Bus session).
"${display[@]}" "$buildDir/tests/LoomwaveTests" --gtest_filter='-SavedCredentialsKeyring*' --gtest_brief=1

seconds="${LOOMWAVE_FUZZ_SECONDS:-60}"

if [ "$seconds" -gt 0 ]; then
    # The seed documents are written by a test; each fuzzer grows a corpus of its own from them.
    seeds="$buildDir/fuzz-seeds"
    mkdir -p "$seeds"
    LOOMWAVE_FUZZ_CORPUS="$seeds" "$buildDir/tests/LoomwaveTests" --gtest_filter='StateDocumentSeeds.*' --gtest_brief=1

    secondsLeft="$seconds"

    for i in "${!fuzzers[@]}"; do
        fuzzer="${fuzzers[$i]}"
        share=$(( secondsLeft / (${#fuzzers[@]} - i) ))
        share=$(( share > 0 ? share : 1 ))   # -max_total_time=0 would mean no limit
        secondsLeft=$(( secondsLeft - share ))

        # New inputs go to the first folder. tests/fuzz/corpus keeps the inputs of long runs
        # (each one reaching code the others do not), so every run starts from there.
        corpus="$buildDir/fuzz-corpus/$fuzzer"
        mkdir -p "$corpus" "$buildDir/fuzz-artifacts"
        echo "== $fuzzer for $share s"
        "$buildDir/tests/$fuzzer" -max_total_time="$share" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$buildDir/fuzz-artifacts/" "$corpus" "$seeds" "tests/fuzz/corpus/$fuzzer"
    done
fi
