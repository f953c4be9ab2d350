#!/usr/bin/env bash
# Builds and runs every test, warnings as errors: first the normal build (GCC) and all its tests
# (the failures a contributor meets first), then one clang build with AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzzers' instrumentation, under which the tests of the code
# and the fuzz targets run and which shows that clang compiles everything without a warning,
# then the Release build a packager makes with GCC, which must compile without a single
# warning. Stops at the first stage that fails, and prints the wall time of every stage it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TW_JOBS:-$(nproc)}

stage_names=()
stage_seconds=()
stage_started=0
current_stage=""
run_started=$(date +%s)

begin_stage() { # <name>
  current_stage=$1
  stage_started=$(date +%s)
  echo "== $1"
}

end_stage() {
  stage_names+=("$current_stage")
  stage_seconds+=($(($(date +%s) - stage_started)))
  current_stage=""
}

print_stage_table() {
  local status=$?
  if [ -n "$current_stage" ]; then
    stage_names+=("$current_stage (failed)")
    stage_seconds+=($(($(date +%s) - stage_started)))
  fi
  echo
  printf '%-64s %s\n' "stage" "wall time"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%-64s %7d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  printf '%-64s %7d s\n' "total" $(($(date +%s) - run_started))
  return "$status"
}
trap print_stage_table EXIT

# Line tables are all the debug information a failing test's backtrace or a sanitizer's report
# needs; full debug information would cost a third of the compile time.
configure() { # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DTW_WERROR=ON -DTW_TESTS=ON "$@" >/dev/null
}

# Tests run longest first (their COST), two per core: most of them wait on a simulated host
# or a child process rather than compute.
run_tests() { # <dir> <ctest args...>
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" "$@")
}

begin_stage "install packages"
bash scripts/install-deps.sh test
end_stage

begin_stage "normal build"
configure build
cmake --build build -j "$jobs"
end_stage

begin_stage "normal tests"
run_tests build
end_stage

# One clang build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzers'
# instrumentation serves three checks: the code's tests run under the sanitizers, the fuzz
# targets run from their seeds, and clang compiles every library, program and test without a
# warning. The checks of sources, documents, the package and the collection ran in the first
# pass: the sanitizers change nothing they read.
begin_stage "clang build: sanitizers, fuzz targets, programs, tests"
configure build-clang -DTW_SANITIZE=ON -DTW_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTW_TEST_TWSIM="$PWD/build/sim/twsim"
cmake --build build-clang -j "$jobs"
end_stage

begin_stage "tests of the code under the sanitizers, fuzz targets"
# The normal pass's timings order this pass too, longest first.
mkdir -p build-clang/Testing/Temporary
cp -f build/Testing/Temporary/CTestCostData.txt build-clang/Testing/Temporary/ 2>/dev/null || true
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_tests build-clang -LE once
)
end_stage

begin_stage "Release build of the programs, GCC"
configure build-release-gcc -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build-release-gcc -j "$jobs"
end_stage
