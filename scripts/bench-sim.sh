#!/usr/bin/env bash
# Requests per second that twsim answers over loopback to one keep-alive client, for a small
# call ("NVPartSize") and for a whole-partition read ("NVReadAll" of a 65536-byte partition),
# over HTTP and HTTPS; then the small call from CLIENTS keep-alive clients at once, each on a
# connection of its own. Not a test: it prints the numbers and the targets beside them, and
# fails when any call of any client did not return 0 with the expected data.
#   scripts/bench-sim.sh [SECONDS] [CLIENTS]   (default 5 seconds per measurement, 16 clients)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
clients=${2:-16}
build=build-bench
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target twsim twsim-bench >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for scheme in http https; do
  "$build/sim/twsim" "--$scheme" --listen 127.0.0.1:0 --preset damson2 >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do grep -q 'serving' "$work/out" && break; sleep 0.05; done
  url=$(sed -n 's/^twsim: serving \([^ ]*\).*/\1/p' "$work/out")
  [ -n "$url" ] || { cat "$work/err"; exit 1; }
  echo "== $url"
  # eth4 opens the adapter's 65536-byte boot-ROM configuration partition (type 4).
  "$build/sim/twsim-bench" "$url" admin twsim NVPartSize eth4 4 "$seconds"
  "$build/sim/twsim-bench" "$url" admin twsim NVReadAll eth4 4 "$seconds"
  # Many clients at once: each prints its own rate; their sum is what the server answered.
  client_pids=()
  for i in $(seq "$clients"); do
    "$build/sim/twsim-bench" "$url" admin twsim NVPartSize eth4 4 "$seconds" >"$work/client$i" &
    client_pids+=($!)
  done
  for client in "${client_pids[@]}"; do wait "$client"; done
  cat "$work"/client* | awk -v n="$clients" '{ calls += $2; rate += $7 }
    END { printf "NVPartSize, %d clients at once: %d calls, %.0f calls/s in all\n", n, calls, rate }'
  rm -f "$work"/client*
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done
echo "targets on a 2-core machine: NVPartSize >= 2000 calls/s, NVReadAll >= 300 calls/s"
