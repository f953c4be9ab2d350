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
# Inside a git checkout ansible-test takes its targets from git, and the copy lies in an
# ignored build folder: it would find no file and pass having tested nothing. The copy is made
# a repository of its own, holding every file of the collection.
git init -q .
git add -A
python=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
skip=()
for test in ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint; do
  skip+=(--skip-test "$test")
done
ansible-test sanity --local --python "$python" --color no "${skip[@]}" 2>&1 | tee "$work/sanity.log"
# A run that found nothing to test has not passed.
if grep -q "All targets skipped" "$work/sanity.log"; then
  echo "ansible-test found no file of the collection to test"
  exit 1
fi
ran=$(grep -c "^Running sanity test" "$work/sanity.log" || true)
echo "$ran sanity tests ran"
[ "$ran" -gt 0 ]
