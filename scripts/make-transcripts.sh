#!/usr/bin/env bash
# Writes the transcripts in tests/transcripts anew from runs of the current programs: after a
# change of behaviour that is meant, run it and review `git diff tests/transcripts` before
# committing. To add a case, add its "$ " line to a transcript (or a new file) and run this.
#   scripts/make-transcripts.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON -DTW_TESTS=ON >/dev/null
fi
cmake --build "$build" -j "${TW_JOBS:-2}" --target transcript_test twboot twnv twsim
TW_UPDATE_TRANSCRIPTS=1 "$build/tests/transcript_test" --gtest_brief=1
git --no-pager diff --stat -- tests/transcripts
