# Sourced by the benchmarks that run twboot or twnv against twsim, after they set $twsim: a
# work folder removed on exit, generated hosts of 32 and 128 two-port DAMSON2 adapters
# ($work/host32.json, $work/host128.json), a fault file that adds 20 ms to every provider call
# ($work/delay20.json), and start_sim/stop_sim for a fresh simulated host whose URL lands in
# $url and whose request log is $work/log.
work=$(mktemp -d)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=
}
trap 'stop_sim; rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, sys
for count in (32, 128):
    adapters = []
    for i in range(count):
        adapters.append({
            "id": f"damson2-{i}", "family": "DAMSON2", "device_id": "0x0B03",
            "serial": f"SDT03R{i:06d}", "firmware_version": "7.4.1.1005", "mcfw_subtype": 47,
            "ports": [{"netif": f"eth{2 * i + p}", "mac": f"02-1D-5A-{i // 256:02X}-{i % 256:02X}-3{p}",
                       "pci_addr": f"0000:{16 + i % 200:02x}:{i // 200:02x}.{p}"}
                      for p in range(2)]})
    json.dump({"adapters": adapters}, open(f"{sys.argv[1]}/host{count}.json", "w"))
PY
echo '{"faults": [{"method": "*", "kind": "delay", "ms": 20}]}' >"$work/delay20.json"

# start_sim <host args> <faults file or "">: a fresh simulated host with a request log.
start_sim() {
  local faults=()
  [ -n "$2" ] && faults=(--faults "$2")
  rm -f "$work/log" "$work/sim.out"
  # shellcheck disable=SC2086
  "$twsim" --http --listen 127.0.0.1:0 $1 --log "$work/log" "${faults[@]}" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    url=$(sed -n 's/^twsim: serving \(http[^ ]*\).*/\1/p' "$work/sim.out")
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  echo "twsim did not start: $(cat "$work/sim.out")" >&2
  exit 1
}

