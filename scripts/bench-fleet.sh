#!/usr/bin/env bash
# Wall time of Ansible plays of the tarnwick.nv collection against 32 simulated hosts, with
# forks 5, 16 and 32, side by side: a play whose nv_settings task changes one setting on each
# host, the same play again (it changes nothing), and a baseline play that runs
# "ansible.builtin.command: twnv ... show --json" on the same hosts. The last column is the
# play that changes nothing over the baseline. A benchmark, not a test: it prints one table,
# and fails when a play fails or changes other than what it should.
#   scripts/bench-fleet.sh            (TW_BENCH_BUILD=DIR uses that build's twnv and twsim)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TW_BENCH_BUILD:-build-bench-fleet}
if [ -z "${TW_BENCH_BUILD:-}" ]; then
  bash scripts/install-deps.sh test
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target twsim twnv >/dev/null
fi
twnv=$(realpath "$build/app/twnv/twnv")
twsim=$(realpath "$build/sim/twsim")
hosts=32

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One twsim per host, each on a port of its own.
inventory=$work/inventory.ini
echo '[twsim]' >"$inventory"
for i in $(seq 1 "$hosts"); do
  "$twsim" --http --listen 127.0.0.1:0 --preset cedar >"$work/sim$i.out" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$hosts"); do
  url=
  for _ in $(seq 200); do
    url=$(sed -n 's/^twsim: serving \(http[^ ]*\).*/\1/p' "$work/sim$i.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "twsim $i did not start: $(cat "$work/sim$i.out")" >&2; exit 1; }
  # Every simulated host listens on this machine's loopback address, where twnv's host lock
  # would make one queue of them all; real hosts have addresses of their own.
  mkdir -m 0700 "$work/lock$i"
  echo "host$i twsim_url=$url lock_dir=$work/lock$i" >>"$inventory"
done
cat >>"$inventory" <<EOF
[twsim:vars]
ansible_connection=local
ansible_python_interpreter=$(command -v python3)
twnv_program=$twnv
EOF

cat >"$work/settings.yml" <<'EOF'
- name: One setting on every host
  hosts: twsim
  gather_facts: false
  environment:
    TWBOOT_LOCK_DIR: "{{ lock_dir }}"
  tasks:
    - name: Settings
      tarnwick.nv.nv_settings:
        url: "{{ twsim_url }}"
        user: admin
        password: twsim
        twnv: "{{ twnv_program }}"
        ports:
          eth0:
            msix-limit: "{{ msix_limit }}"
EOF
cat >"$work/baseline.yml" <<'EOF'
- name: twnv show on every host, through the command module
  hosts: twsim
  gather_facts: false
  tasks:
    - name: Show
      ansible.builtin.command: "{{ twnv_program }} --url {{ twsim_url }} --user admin show --json"
      environment:
        TWNV_PASSWORD: twsim
        TWBOOT_LOCK_DIR: "{{ lock_dir }}"
      changed_when: false
EOF

export ANSIBLE_COLLECTIONS_PATH=$PWD/ansible ANSIBLE_HOME=$work/ansible-home \
  ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOST_KEY_CHECKING=0
: >"$ANSIBLE_CONFIG"

# play <forks> <playbook> <changed hosts wanted> [extra vars]: prints the wall seconds.
play() {
  local forks=$1 book=$2 wanted=$3
  shift 3
  local start end changed
  start=$(date +%s.%N)
  if ! ansible-playbook -i "$inventory" -f "$forks" "$work/$book" "$@" >"$work/play.out" 2>&1; then
    echo "ansible-playbook $book with forks $forks failed:" >&2
    tail -40 "$work/play.out" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  changed=$(sed -n 's/.*changed=\([0-9]*\).*/\1/p' "$work/play.out" | awk '{s += $1} END {print s + 0}')
  if [ "$changed" -ne "$wanted" ]; then
    echo "ansible-playbook $book with forks $forks changed $changed hosts, not $wanted" >&2
    exit 1
  fi
  awk -v a="$end" -v b="$start" 'BEGIN {printf "%.2f", a - b}'
}

printf '%5s %14s %15s %10s %12s\n' forks "one change" "nothing to do" baseline "nothing/base"
limit=32
for forks in 5 16 32; do
  # Every round sets the other value, so the first play changes each host.
  limit=$((limit == 32 ? 64 : 32))
  change=$(play "$forks" settings.yml "$hosts" -e "msix_limit=$limit")
  same=$(play "$forks" settings.yml 0 -e "msix_limit=$limit")
  base=$(play "$forks" baseline.yml 0)
  printf '%5s %13.2fs %14.2fs %9.2fs %11.2fx\n' "$forks" "$change" "$same" "$base" \
    "$(awk -v a="$same" -v b="$base" 'BEGIN {print a / b}')"
done
