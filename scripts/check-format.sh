#!/usr/bin/env bash
# Fails when a C++ source of the project is not as clang-format (with the project's
# .clang-format) writes it; prints the files that differ. Run by CTest as format_check.
#   scripts/check-format.sh [ROOT]
# The files go to clang-format in batches, one batch per core at a time: starting it once per
# file cost more than the formatting itself.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Each batch prints "FILE:LINE:COL: error: code should be clang-formatted" for every place
# that differs; a batch that fails without naming a file (clang-format could not run) is
# reported as such.
git ls-files -z '*.cpp' '*.h' | grep -z -v -E '^tests/(data|fuzz/corpus)/' |
  xargs -0 -n 25 -P "$(nproc)" sh -c '
    out=$("$0" --dry-run --Werror "$@" 2>&1) && exit 0
    names=$(printf "%s\n" "$out" | sed -n "s/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p")
    if [ -n "$names" ]; then printf "not formatted: %s\n" $names; else printf "clang-format failed on: %s\n" "$*"; fi
    exit 0' "$format" >"$report"
if [ ! -s "$report" ]; then
  exit 0
fi
sort -u "$report"
echo "run: git ls-files '*.cpp' '*.h' | xargs $format -i" >&2
exit 1
