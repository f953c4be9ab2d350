#!/usr/bin/env bash
# Provider calls, partition writes (NVWriteAll) and wall time of typical twboot and twnv
# commands against twsim: on the default host and on a generated host of 32 two-port DAMSON2
# adapters, each with no delay and with 20 ms added to every call (a remote host's round
# trip). A command marked "(again)" repeats a run made first on the same host: it shows what a
# run that changes nothing costs. A benchmark, not a test: it prints one table, and fails when
# any measured run does not end with status 0.
#   scripts/bench-roundtrips.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TW_BENCH_BUILD:-build-bench-roundtrips}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target twsim twboot twnv >/dev/null
twboot=$build/app/twboot/twboot
twnv=$build/app/twnv/twnv
twsim=$build/sim/twsim

# shellcheck source=scripts/bench-hosts.sh
source scripts/bench-hosts.sh
echo '{"format": 1, "ports": {"eth2": {"boot-image": "uefi"}, "eth4": {"msix-limit": "64"}}}' \
  >"$work/desired.json"

# run_tool <twboot|twnv> <args...>: one run against the started twsim; fails on a non-zero status.
run_tool() {
  local tool=$1 status=0
  shift
  if [ "$tool" = twnv ]; then
    TWNV_PASSWORD=twsim "$twnv" --url "$url" --user admin "$@" >"$work/out" 2>&1 </dev/null || status=$?
  else
    "$twboot" --cimurl "$url" --cimuser admin --cimpassword twsim "$@" >"$work/out" 2>&1 </dev/null ||
      status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "$tool $* ended with status $status:" >&2
    cat "$work/out" >&2
    stop_sim
    exit 1
  fi
}

# run_once <host args> <faults> <again: 0|1> <tool> <args...>: wall seconds of one run. With
# again=1 the same run is made once first, and only the second one is measured and counted.
# (It runs in a subshell: the number of log lines to pass over goes through a file.)
run_once() {
  local host=$1 faults=$2 again=$3
  shift 3
  start_sim "$host" "$faults"
  echo 0 >"$work/skip"
  if [ "$again" = 1 ]; then
    run_tool "$@"
    wc -l <"$work/log" >"$work/skip"
  fi
  local t0 t1
  t0=$(date +%s.%N)
  run_tool "$@"
  t1=$(date +%s.%N)
  stop_sim
  echo "$t1 - $t0" | bc -l
}

# calls_summary: total calls, repeats of an identical request, partition writes, and the calls
# by method, of the measured run.
calls_summary() {
  python3 - "$work/log" "$(cat "$work/skip")" <<'PY'
import collections, json, sys
by_method, seen = collections.Counter(), collections.Counter()
for line in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    call = json.loads(line)
    by_method[call["method"]] += 1
    seen[json.dumps([call["method"], call.get("params")], sort_keys=True)] += 1
repeats = sum(n - 1 for n in seen.values())
methods = " ".join(f"{m}:{n}" for m, n in sorted(by_method.items(), key=lambda kv: -kv[1]))
print(f"{sum(by_method.values())}\t{repeats}\t{by_method['NVWriteAll']}\t{methods}")
PY
}

printf '%-8s %-48s %6s %7s %6s %8s %9s  %s\n' host command calls repeats writes "wall 0ms" \
  "wall 20ms" "calls by method"
measure() { # <host label> <host args> <again: 0|1> <twboot|twnv> <args...>
  local label=$1 host=$2 again=$3 tool=$4
  shift 4
  local wall0 wall20 summary command
  wall0=$(run_once "$host" "" "$again" "$tool" "$@")
  summary=$(calls_summary)
  wall20=$(run_once "$host" "$work/delay20.json" "$again" "$tool" "$@")
  IFS=$'\t' read -r total repeats writes methods <<<"$summary"
  command="$tool ${*:-(show every port)}"
  command=${command//$work\//}
  [ "$again" = 1 ] && command="$command (again)"
  printf '%-8s %-48s %6s %7s %6s %7.2fs %8.2fs  %s\n' "$label" "$command" "$total" "$repeats" \
    "$writes" "$wall0" "$wall20" "$methods"
}

measure default "--preset default" 0 twboot
measure default "--preset default" 0 twboot -i eth4
measure default "--preset default" 0 twboot -i eth2 boot-image=uefi
measure default "--preset default" 1 twboot -i eth2 boot-image=uefi
measure default "--preset default" 0 twboot -i eth4 'port-mode=[4x10/25G]' --yes
measure default "--preset default" 0 twnv apply "$work/desired.json"
measure default "--preset default" 1 twnv apply "$work/desired.json"
measure 32x2 "--host $work/host32.json" 0 twboot
