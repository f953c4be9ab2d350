#!/usr/bin/env bash
# Calls twboot's bash completion function as bash does on TAB and compares what it offers.
#   check_completion.sh COMPLETION_FILE
set -u
source "$1"
failures=0

# complete LINE: what _twboot offers for the command line LINE with the cursor at its end,
# split into words the way bash's default COMP_WORDBREAKS splits them.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMP_WORDBREAKS=${2:-$' \t\n"\'><=;|&(:'}
  COMP_WORDS=()
  COMP_CWORD=0
  _twboot twboot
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

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "completion offers what was expected"
