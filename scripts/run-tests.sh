#!/usr/bin/env bash
# The whole test suite: a warnings-as-errors build with unit and end-to-end tests, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of every fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
status=0
step() { printf '\n==== %s ====\n' "$*"; }
fail() { echo "FAILED: $*"; status=1; }

# The tests run with the check that stops on a toolkit object released off the main thread.
step "build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON -DKOVA_CHECK_TOOLKIT_THREADS=ON >/dev/null &&
  cmake --build build -j "$jobs" || { echo "the build failed"; exit 1; }

# A test that fails is run once more before it counts: a few end-to-end and stream tests wait on real processes and
# can miss a deadline when every core is busy. The first failure stays in the log.
step "unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 1800 --repeat until-pass:2 || fail "tests"

step "unit tests under sanitizers"
if cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON -DKOVA_WERROR=ON >/dev/null &&
   cmake --build build-asan -j "$jobs"; then
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --repeat until-pass:2 || fail "sanitizer tests"
  # A real webview with leak detection on: what the toolkit keeps is allowed, what we lose is not. Event delivery,
  # answers that come after their document went, what pages and their frames make and leave behind (images,
  # menus, tray icons), frames that hear their page's events or sit in a foreign embed, and forged bridge events;
  # this build also stops on a toolkit object released off the main thread.
  step "leak check of the webview bridge"
  for suite in EventFloodGui LateAnswersGui FrameworkSetsGui FrameDocumentsGui TrayPageGui FrameEventsGui ForeignEmbedGui \
               BridgePortGui; do
    leaks="$(mktemp -d)"
    G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:exitcode=0:fast_unwind_on_malloc=0:log_path="$leaks/report" \
      tests/e2e/with_display.sh build-asan/tests/app_gui_tests --gtest_filter="$suite.*" &&
      scripts/check-leaks.py "$leaks" || fail "leak check of $suite"
    rm -rf "$leaks"
  done
else
  fail "sanitizer build"
fi

step "fuzz targets (briefly)"
if command -v clang++-16 >/dev/null; then
  # clang 16 reads libstdc++ 12's <expected> only when told that its concepts support is complete.
  if CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DKOVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null &&
     cmake --build build-fuzz -j "$jobs"; then
    for fuzzer in build-fuzz/fuzz/*_fuzz; do
      [[ -x "$fuzzer" ]] || continue
      corpus="$(mktemp -d)"
      # A target with inputs to start from reads them beside the fresh corpus it writes.
      seeds=()
      [[ -d "fuzz/seeds/$(basename "$fuzzer")" ]] && seeds=("fuzz/seeds/$(basename "$fuzzer")")
      "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1 ||
        { tail -40 "$corpus.log"; fail "fuzzing $(basename "$fuzzer")"; }
      grep -E '^(#[0-9]+|Done)' "$corpus.log" | tail -1
      rm -rf "$corpus" "$corpus.log"
    done
  else
    fail "fuzz build"
  fi
else
  fail "clang-16 is missing"
fi

echo
if [[ $status -eq 0 ]]; then echo "all test steps passed"; else echo "some test steps failed"; fi
exit $status
