#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does, each from its checked-in seeds
# (with its dictionary), and prints one table: inputs executed, coverage once the seeds were
# run, coverage at the end, and whether the target broke. Not a test: it reports what it saw,
# and fails only when a target found an input that breaks it (kept under build-fuzz/fuzz-runs).
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 seconds per target, every target)
# TW_FUZZ_JOBS=N runs N targets at a time (default 1; the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz
jobs=${TW_FUZZ_JOBS:-1}

if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
cmake --build "$build" -j 2 --target "${targets[@]}" >/dev/null

runs="$build/fuzz-runs"
mkdir -p "$runs"

dictionary_of() { # <target>: the dictionary the test command gives it, if any
  local dict
  dict=$(sed -n "s/^tw_fuzzer($1 .*DICT \([a-z_]*\).*/\1/p" tests/CMakeLists.txt)
  dict=tests/fuzz/dict/${dict:-$1}.dict
  [ -f "$dict" ] && echo "-dict=$dict"
  return 0
}

run_target() { # <target>
  local target=$1 out="$runs/$1"
  rm -rf "$out" "$out".log "$out"-crash-* "$out"-leak-* "$out"-timeout-* "$out"-oom-*
  mkdir -p "$out"
  local seeds=tests/fuzz/corpus/$target
  [ -d "$seeds" ] || seeds=
  # shellcheck disable=SC2046
  "$build/tests/$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$out-" $(dictionary_of "$target") "$out" $seeds >"$out.log" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

field() { # <log> <line marker> <field name>: the number after "name: " on the last such line
  grep -a "$2" "$1" | tail -1 | sed -n "s/.* $3: \([0-9]*\).*/\1/p"
}

status=0
printf '%-22s %6s %12s %10s %9s %9s  %s\n' target seeds executions exec/s 'cov seed' 'cov end' result
for target in "${targets[@]}"; do
  log="$runs/$target.log"
  seeds=$(find "tests/fuzz/corpus/$target" -type f 2>/dev/null | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  seed_cov=$(field "$log" INITED cov)
  end_cov=$(grep -a -E '(DONE|pulse|NEW|REDUCE) +cov:' "$log" | tail -1 | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  result=ok
  if compgen -G "$runs/$target-crash-*" >/dev/null || compgen -G "$runs/$target-leak-*" >/dev/null ||
     compgen -G "$runs/$target-oom-*" >/dev/null || compgen -G "$runs/$target-timeout-*" >/dev/null; then
    result="BROKEN: $(ls "$runs/$target"-{crash,leak,oom,timeout}-* 2>/dev/null | head -1)"
    status=1
  elif [ -z "$execs" ]; then
    result="did not finish: see $log"
    status=1
  fi
  printf '%-22s %6s %12s %10s %9s %9s  %s\n' "$target" "$seeds" "${execs:--}" "${speed:--}" \
    "${seed_cov:--}" "${end_cov:--}" "$result"
done
exit $status
