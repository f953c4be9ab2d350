#!/usr/bin/env bash
# Builds and runs every test, warnings as errors: first the normal build and its tests (the
# failures a contributor meets first), then the AddressSanitizer + UndefinedBehaviorSanitizer
# build, then the fuzz targets briefly (clang), then the Release build a packager makes, with
# GCC and with clang, which must compile without a single warning. Stops at the first stage
# that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=${TW_JOBS:-$(nproc)}

configure_and_build() { # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON -DTW_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build and tests"
configure_and_build build
(cd build && ctest --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
configure_and_build build-asan -DTW_SANITIZE=ON
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest --output-on-failure -j "$jobs"
)

echo "== fuzz targets"
configure_and_build build-fuzz -DTW_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build-fuzz && ctest --output-on-failure -j "$jobs")

echo "== Release builds of the programs, GCC and clang, warnings as errors"
for compiler in gcc:g++ clang:clang++; do
  configure_and_build "build-release-${compiler%%:*}" -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF \
    -DCMAKE_C_COMPILER="${compiler%%:*}" -DCMAKE_CXX_COMPILER="${compiler##*:}"
done
