#!/usr/bin/env bash
# Cost of one provider call through twboot's transport against plain curl posting the
# byte-identical NVRead request (captured from the transport's own wire) over one kept-alive
# connection, in the same run against twsim, over HTTP and HTTPS; and the time of a whole
# `twboot --list`. The partition handle the request names stays open while curl runs, and
# every call of both sides must answer "0" with the partition's bytes: the script fails
# otherwise. Not a test: it prints a table (goal: the transport costs at most 1.1 times what
# curl needs per call). curl's wall figure is its own time per transfer (first transfer, with
# the connection's set-up, left out); the transport's is the wall time of its whole call. The
# CPU figures (per call; curl's includes its own start) hold up better on a busy machine.
#   scripts/bench-transport.sh [CALLS] [ROUNDS]   (default 1000 calls, best of 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-1000}
rounds=${2:-5}
build=build-bench-transport
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target twsim twboot twnvapi twcimxml twutils >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

c++ -std=c++20 -O2 -Wall -Wextra -Werror -Ilib -I/usr/include/libxml2 scripts/bench_transport.cpp \
  -o "$work/bench" "$build/lib/nvapi/libtwnvapi.a" "$build/lib/cimxml/libtwcimxml.a" \
  "$build/lib/base/libtwutils.a" -lcurl -lxml2

now() { date +%s.%N; }

rows=()
for scheme in http https; do
  "$build/sim/twsim" "--$scheme" --listen 127.0.0.1:0 --preset default >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do grep -q 'serving' "$work/out" && break; sleep 0.05; done
  url=$(sed -n 's/^twsim: serving \([^ ]*\).*/\1/p' "$work/out")
  [ -n "$url" ] || { cat "$work/err"; exit 1; }
  echo "== $url ($calls calls per side, $rounds rounds)"

  start=$(now)
  "$build/app/twboot/twboot" --cimurl "$url" --cimuser admin --cimpassword twsim --list >/dev/null
  list_ms=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", (b - a) * 1000 }')

  "$work/bench" "$url" admin twsim "$calls" "$rounds" "$work" | tee "$work/bench.out"
  read -r ours theirs ours_cpu theirs_cpu < <(sed -n \
    's/^best transport \([0-9.]*\) curl \([0-9.]*\) cpu \([0-9.]*\) \([0-9.]*\)$/\1 \2 \3 \4/p' "$work/bench.out")
  rows+=("$(awk -v s="$scheme" -v o="$ours" -v t="$theirs" -v oc="$ours_cpu" -v tc="$theirs_cpu" -v l="$list_ms" \
    'BEGIN { printf "| %-5s | %9.1f | %9.1f | %5.2f | %9.1f | %9.1f | %8.1f |", s, o, t, o / t, oc, tc, l }')")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done

echo
echo "| URL   | transport | curl      | ratio | transport | curl      | --list   |"
echo "|       | us/call   | us/call   | <=1.1 | cpu us    | cpu us    | ms       |"
echo "|-------|-----------|-----------|-------|-----------|-----------|----------|"
printf '%s\n' "${rows[@]}"
