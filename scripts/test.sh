#!/usr/bin/env bash
# Builds and runs every test: the fuzz targets briefly (clang), the normal build, and the
# AddressSanitizer + UndefinedBehaviorSanitizer build. The last CTest summary is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${TW_JOBS:-$(nproc)}

configure_and_build() { # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build build-fuzz -DTW_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build-fuzz && ctest --output-on-failure -j "$jobs")

configure_and_build build
(cd build && ctest --output-on-failure -j "$jobs")

configure_and_build build-asan -DTW_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")
