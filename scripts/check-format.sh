#!/usr/bin/env bash
# Fails when a C++ source of the project is not as clang-format (with the project's
# .clang-format) writes it; prints the files that differ. Run by CTest as format_check.
#   scripts/check-format.sh [ROOT]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
status=0
while IFS= read -r file; do
  if ! "$format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    status=1
  fi
done < <(git ls-files '*.cpp' '*.h' | grep -v -E '^tests/(data|fuzz/corpus)/')
if [ "$status" -ne 0 ]; then
  echo "run: git ls-files '*.cpp' '*.h' | xargs $format -i" >&2
fi
exit "$status"
