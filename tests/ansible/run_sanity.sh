#!/usr/bin/env bash
# ansible-test's sanity tests of the tarnwick.nv collection, those that run offline with
# Debian's ansible-core. The others (ansible-doc, import, pep8, pylint, runtime-metadata,
# validate-modules, yamllint) first install their own tools with pip into a virtual
# environment, which needs the network; that ansible-doc renders every module is checked by
# the ansible_collection test instead.
#   run_sanity.sh COLLECTIONS_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
# ansible-test writes its results inside the collection: it runs on a copy.
cp -r "$src/ansible_collections" "$work/"
cd "$work/ansible_collections/tarnwick/nv"
python=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
skip=()
for test in ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint; do
  skip+=(--skip-test "$test")
done
ansible-test sanity --local --python "$python" --color no "${skip[@]}"
