#!/bin/sh
# Runs a libFuzzer target from its seeds: run_fuzzer.sh FUZZER SCRATCH SEEDS [OPTIONS...]
# The scratch corpus is emptied first, so every run starts from the checked-in seeds and the
# seed directory is only read.
set -eu
fuzzer=$1 scratch=$2 seeds=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
# Inputs that break a target are kept beside the scratch corpus: SCRATCH-crash-<sha1>.
exec "$fuzzer" -artifact_prefix="$scratch-" "$@" "$scratch" "$seeds"
