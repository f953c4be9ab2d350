#!/usr/bin/env bash
# Wall time, provider calls, connections and peak memory of twnv show and backup with
# --jobs 1 to 16: on a generated host of 32 two-port DAMSON2 adapters and on the default host,
# with 20 ms added to every provider call (a remote host's round trip). Each run's output is
# compared with the one of --jobs 1: the table says "same" only when standard output, standard
# error and the exit status agree. A benchmark, not a test: it prints one table, and fails
# when any measured run does not end with status 0 or differs from the run over one
# connection.
#   scripts/bench-jobs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TW_BENCH_BUILD:-build-bench-jobs}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target twsim twnv >/dev/null
twnv=$build/app/twnv/twnv
twsim=$build/sim/twsim

# shellcheck source=scripts/bench-hosts.sh
source scripts/bench-hosts.sh

# run <label> <jobs> <twnv args...>: prints "wall-seconds peak-KiB status" of one run; its
# output goes to $work/<label>-<jobs>.{out,err}, the backup (if any) to $work/backup-<jobs>.
run() {
  local label=$1 jobs=$2
  shift 2
  python3 - "$work/$label-$jobs" "$twnv" --url "$url" --user admin --jobs "$jobs" "$@" <<'PY'
import os, resource, subprocess, sys, time
prefix, argv = sys.argv[1], sys.argv[2:]
env = dict(os.environ, TWNV_PASSWORD="twsim")
t0 = time.monotonic()
with open(prefix + ".out", "wb") as out, open(prefix + ".err", "wb") as err:
    status = subprocess.call(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
wall = time.monotonic() - t0
print(f"{wall:.2f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {status}")
PY
}

printf '%-8s %-16s %5s %6s %11s %7s %8s %5s\n' host command jobs calls connections "wall" \
  "peak" output
measure() { # <host label> <host args> <command words...>
  local label=$1 host=$2
  shift 2
  for jobs in 1 4 8 16; do
    start_sim "$host" "$work/delay20.json"
    local args=("$@")
    [ "$1" = backup ] && args=(backup -o "$work/backup-$label-$jobs")
    local result wall peak status calls connections same
    result=$(run "$label-$1" "$jobs" "${args[@]}")
    read -r wall peak status <<<"$result"
    stop_sim
    if [ "$status" -ne 0 ]; then
      echo "twnv ${args[*]} --jobs $jobs ended with status $status:" >&2
      cat "$work/$label-$1-$jobs.err" >&2
      exit 1
    fi
    calls=$(wc -l <"$work/log")
    connections=$(grep -c '"EnumerateInstances"' "$work/log" || true)
    # The backup's folder name is the only difference a backup's report may show.
    sed -i "s|$work/backup-$label-$jobs|BACKUP|g" "$work/$label-$1-$jobs.out" "$work/$label-$1-$jobs.err"
    same=same
    if ! cmp -s "$work/$label-$1-1.out" "$work/$label-$1-$jobs.out" ||
      ! cmp -s "$work/$label-$1-1.err" "$work/$label-$1-$jobs.err"; then
      same=DIFFERS
    fi
    printf '%-8s %-16s %5s %6s %11s %6.2fs %5d MiB %5s\n' "$label" "$*" "$jobs" "$calls" \
      "$connections" "$wall" "$((peak / 1024))" "$same"
    if [ "$same" != same ]; then
      diff "$work/$label-$1-1.out" "$work/$label-$1-$jobs.out" >&2 || true
      diff "$work/$label-$1-1.err" "$work/$label-$1-$jobs.err" >&2 || true
      exit 1
    fi
  done
}

measure 32x2 "--host $work/host32.json" show
measure 32x2 "--host $work/host32.json" backup
measure default "--preset default" show
measure default "--preset default" backup
