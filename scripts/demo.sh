#!/usr/bin/env bash
# The main job: builds twboot and twsim, starts twsim's default host (three adapters, one of
# each family) over HTTPS, and runs twboot against it.
#
#   scripts/demo.sh                          shows the configuration of every port
#   scripts/demo.sh -i eth2 boot-image=uefi  changes a setting and shows the new configuration
#   scripts/demo.sh --fresh ...              starts again from fresh adapters
#
# Any arguments are passed to twboot after the connection options. The simulated adapters keep
# their state in build/demo-state between runs, so a change shows in the next run too.
set -euo pipefail
cd "$(dirname "$0")/.."

state_dir=build/demo-state
if [ "${1:-}" = "--fresh" ]; then
  shift
  rm -rf "$state_dir"
fi

bash scripts/install-deps.sh demo
echo "building twboot and twsim..."
# A build directory the tests already use keeps its settings; a new one leaves the tests out,
# so the demo needs no test framework.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target twboot twsim >/dev/null

sim_out=$(mktemp)
./build/sim/twsim --preset default --https --listen 127.0.0.1:0 --state "$state_dir" \
  >"$sim_out" 2>&1 &
sim_pid=$!
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$sim_out"
}
trap stop_sim EXIT

url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^twsim: serving \([^ ]*\) .*/\1/p' "$sim_out")
  [ -n "$url" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "twsim did not start:" >&2
  cat "$sim_out" >&2
  exit 1
fi
echo "twsim serves the default host at $url (user admin, password twsim)"
echo "+ twboot --cimurl $url --cimuser admin --cimpassword twsim $*"
./build/app/twboot/twboot --cimurl "$url" --cimuser admin --cimpassword twsim "$@"
