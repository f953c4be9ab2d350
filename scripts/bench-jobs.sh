#!/usr/bin/env bash
# Wall time, provider calls, connections and peak memory of twnv show and backup with
# --jobs 1 to 16: on a generated host of 32 two-port DAMSON2 adapters and on the default host,
# with 20 ms added to every provider call (a remote host's round trip). Each run's output is
# compared with the one of --jobs 1: the table says "same" only when standard output, standard
# error and the exit status agree. A benchmark, not a test: it prints one table, and fails
# when any measured run does not end with status 0 or differs from the run over one
# connection. A second table measures the goals at scale: 128 adapters, applies that change a
# setting, more connections than the server serves, and peak memory, each with its spread.
#   scripts/bench-jobs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TW_BENCH_BUILD:-build-bench-jobs}
# TW_BENCH_BUILD may name a build directory whose twnv and twsim are used as they are.
if [ -z "${TW_BENCH_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target twsim twnv >/dev/null
fi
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

# --- Goals at scale ------------------------------------------------------------------------
# Each row runs one command five times, each time on a fresh simulated host (an apply changes
# it), and gives the wall time's spread (min / median / max), the provider calls of one run
# and the highest peak memory, beside the goal. Every run must end with status 0.
echo
printf '%-34s %6s %21s %8s  %s\n' "command (20 ms per call)" calls "wall min/med/max" peak goal
goal() { # <label> <host args> <jobs or ""> <goal text> <twnv args...>
  local label=$1 host=$2 jobs=$3 text=$4
  shift 4
  local walls=() peak_max=0 calls=0 wall peak status
  for rep in 1 2 3 4 5; do
    start_sim "$host" "$work/delay20.json"
    local args=("$@")
    [ "$1" = backup ] && args=(backup -o "$work/goal-backup-$rep-$RANDOM")
    [ "$1" = restore ] && args=(restore "$work/backup-32x2-1" --yes)
    local jobs_args=()
    [ -n "$jobs" ] && jobs_args=(--jobs "$jobs")
    read -r wall peak status < <(python3 - "$work/goal" "$twnv" --url "$url" --user admin \
      "${jobs_args[@]}" "${args[@]}" <<'PY'
import os, resource, subprocess, sys, time
prefix, argv = sys.argv[1], sys.argv[2:]
env = dict(os.environ, TWNV_PASSWORD="twsim")
t0 = time.monotonic()
with open(prefix + ".out", "wb") as out, open(prefix + ".err", "wb") as err:
    status = subprocess.call(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
print(f"{time.monotonic() - t0:.2f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {status}")
PY
    )
    stop_sim
    if [ "$status" -ne 0 ]; then
      echo "twnv ${args[*]} ${jobs_args[*]} ended with status $status:" >&2
      cat "$work/goal.err" >&2
      exit 1
    fi
    calls=$(wc -l <"$work/log")
    walls+=("$wall")
    [ "$peak" -gt "$peak_max" ] && peak_max=$peak
  done
  local spread
  spread=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{v[NR]=$1} END {printf "%.2f / %.2f / %.2f s", v[1], v[3], v[5]}')
  printf '%-34s %6s %21s %4d MiB  %s\n' "$label" "$calls" "$spread" "$((peak_max / 1024))" "$text"
}

python3 - "$work" <<'PY'
import json, sys
ports = {f"eth{2 * i}": {"msix-limit": 64} for i in range(32)}
json.dump({"format": 1, "ports": ports}, open(f"{sys.argv[1]}/apply32.json", "w"))
json.dump({"format": 1, "ports": {"eth2": {"msix-limit": 64}}},
          open(f"{sys.argv[1]}/apply-default.json", "w"))
PY

goal "128x2 show, --jobs 64" "--host $work/host128.json" 64 "<= 2,600 calls, <= 2.0 s, <= 64 MiB" show
goal "128x2 list, --jobs 64" "--host $work/host128.json" 64 "<= 64 MiB" list
goal "128x2 backup, --jobs 64" "--host $work/host128.json" 64 "<= 64 MiB" backup
goal "default show, default --jobs" "--preset default" "" "<= 0.9 s" show
goal "default apply of one setting" "--preset default" "" "<= 0.9 s" apply "$work/apply-default.json" --yes
goal "32x2 apply, a setting each, -j 16" "--host $work/host32.json" 16 "<= 2.5 s, <= 32 MiB" \
  apply "$work/apply32.json" --yes
goal "32x2 show -j 32, server serves 16" "--host $work/host32.json --max-clients 16" 32 \
  "no idle wait (about the -j 16 time)" show
for command in list show backup restore; do
  goal "32x2 $command, --jobs 16" "--host $work/host32.json" 16 "<= 32 MiB" "$command"
done
