#!/usr/bin/env bash
# Calls the programs' bash completion functions as bash does on TAB and compares what they
# offer.
#   check_completion.sh COMPLETION_FILE...
set -u
for file in "$@"; do
  # shellcheck disable=SC1090
  source "$file"
done
failures=0
# compopt works only inside a completion bash runs itself.
compopt() { :; }

# Files and folders for the completions that offer them.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/backup-1" "$scratch/backup-2" "$scratch/state"
touch "$scratch/backup-1/adapter0-dynamic-cfg.bin" "$scratch/ca.pem" "$scratch/host.json"
cd "$scratch" || exit 1

# complete LINE: what the program's completion function offers for the command line LINE
# with the cursor at its end, split into words the way bash's default COMP_WORDBREAKS splits
# them.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMP_WORDBREAKS=${2:-$' \t\n"\'><=;|&(:'}
  COMP_WORDS=()
  COMP_CWORD=0
  local program=${1%% *}
  "_$program" "$program"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() { # LINE EXPECTED [WORDBREAKS]
  local got
  got=$(complete_line "$1" "${3:-}")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1' offers '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

expect 'twboot --ci' '--cimpassword --cimurl --cimuser'
expect 'twboot --fac' '--factory-reset'
expect 'twboot -' "$(printf '%s\n' --adapter --cimpassword --cimurl --cimuser --clear --factory-reset \
  --help --list --repair --silent --verbose --version --yes -V -a -c -h -i -l -p -r -s -u -v -y \
  | sort | tr '\n' ' ' | sed 's/ $//')"
expect 'twboot boot-image=' 'all disabled optionrom uefi'
expect 'twboot -i eth2 boot-image=u' 'uefi'
expect 'twboot BOOT-IMAGE=U' 'uefi'
expect 'twboot boot-image=u' 'boot-image=uefi' ' '
expect 'twboot boot' 'boot-image= boot-type= bootskip-delay='
expect 'twboot -i eth0 switch-mode=part' 'partitioning partitioning-with-sriov'
expect 'twboot insecure-filters=' 'default disabled enabled'
expect 'twboot port-mode=[1x1' '\[1x10/25G\]\[1x10/25G\] \[1x100G\] \[1x10G\] \[1x10G\]\[1x10G\]'
expect 'twboot port-mode=\[1x10G\]\[' '\[1x10G\]\[1x10G\]'
expect 'twboot pf-count=' ''
expect 'twboot ocsd' ''
expect 'twboot --cimurl ' ''
expect 'twboot -i ' ''
expect 'twboot --cimuser=ad' ''

# twnv: commands, then options; files and folders where a command or an option takes one.
expect 'twnv ' 'apply backup decode diff help list restore show'
expect 'twnv apply ' 'backup-1 backup-2 ca.pem host.json state'
expect 'twnv --url https://h/ --user admin ba' 'backup'
expect 'twnv help re' 'restore'
expect 'twnv --insecure help ' 'apply backup decode diff help list restore show'

# Options: before the command word those of the connection and of the program, after it
# those the command honours, whatever options came first.
sorted() { printf '%s\n' "$@" | sort | tr '\n' ' ' | sed 's/ $//'; }
connection=(--url --user --password-file --password --cacert --insecure --timeout --jobs
  --lock-timeout --verbose --quiet -j -v -q)
program=(--help --version -h -V)
expect 'twnv -' "$(sorted "${connection[@]}" "${program[@]}")"
expect 'twnv --url https://h/ --' "$(sorted "${connection[@]}" "${program[@]}" | tr ' ' '\n' |
  grep -- '^--' | sort | tr '\n' ' ' | sed 's/ $//')"
expect 'twnv --with' ''
expect 'twnv show -' "$(sorted "${connection[@]}" "${program[@]}" --json --interface -i)"
expect 'twnv --url https://h/ -j 2 restore backup-1 --d' '--dry-run'
expect 'twnv restore -' "$(sorted "${connection[@]}" "${program[@]}" --interface --dry-run --yes \
  -i -y)"
expect 'twnv backup --' "$(sorted "${connection[@]}" "${program[@]}" --interface --output \
  --with-factory-defaults | tr ' ' '\n' | grep -- '^--' | sort | tr '\n' ' ' | sed 's/ $//')"
expect 'twnv apply wanted.json --c' '--cacert --check'
expect 'twnv decode --' '--help --json --version'
expect 'twnv show --dry' ''
expect 'twnv decode --u' ''
expect 'twnv help -' '--help --version -V -h'

expect 'twnv restore ' 'backup-1 backup-2 state'
expect 'twnv --url https://h/ diff backup-1 b' 'backup-1 backup-2'
expect 'twnv decode backup-1/' 'backup-1/adapter0-dynamic-cfg.bin'
expect 'twnv backup -o ' 'backup-1 backup-2 state'
expect 'twnv --cacert c' 'ca.pem'
expect 'twnv --cacert=c' 'ca.pem'
expect 'twnv --cacert=c' '--cacert=ca.pem' ' '
expect 'twnv --password-file ' 'backup-1 backup-2 ca.pem host.json state'
expect 'twnv -i ' ''
expect 'twnv --user ' ''
expect 'twnv list ' ''

# twsim: options, preset names, files and folders.
expect 'twsim --max' '--max-clients'
expect 'twsim --idle' '--idle-timeout'
expect 'twsim --preset d' 'damson damson2 default'
expect 'twsim --print-preset=c' 'cedar'
expect 'twsim --host h' 'host.json'
expect 'twsim --state ' 'backup-1 backup-2 state'
expect 'twsim --listen ' ''
expect 'twsim --http ' "$(printf '%s\n' --preset --host --state --reset-state --listen --https \
  --http --cert --key --cert-out --cert-flaw --user --password --log --faults --max-clients \
  --idle-timeout --list-presets --print-preset --help --version -V | sort | tr '\n' ' ' | sed 's/ $//')"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "completion offers what was expected"
