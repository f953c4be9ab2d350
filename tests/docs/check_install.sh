#!/usr/bin/env bash
# `cmake --install` with DESTDIR and a prefix puts every file of the package in place, and
# nothing else, under any prefix; twnv(1) names the files where that prefix puts them, and the
# Ansible collection installed there is found by ansible-core and carries the project's version.
#   check_install.sh BUILD_DIR WORK_DIR VERSION SOURCE_DIR
set -eu
build=$1
work=$2
version=$3
source=$4
IFS=. read -r major minor patch tweak <<<"$version"
collection_version=$major.$minor.$patch+$tweak
rm -rf "$work"
mkdir -p "$work"
# The collection run from the source tree says the version the install writes.
grep -qx "version: $collection_version" "$source/ansible/ansible_collections/tarnwick/nv/galaxy.yml" ||
  { echo "ansible/.../galaxy.yml does not say version $collection_version"; exit 1; }

check_prefix() { # PREFIX
  local prefix=$1 root="$work/root${1//\//_}"
  DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null
  (cd "$root" && find . -type f -o -type l | sort) >"$work/installed"
  sed "s|^\./PREFIX/|.$prefix/|" >"$work/expected" <<'LIST'
./PREFIX/bin/twboot
./PREFIX/bin/twnv
./PREFIX/bin/twsim
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/COPYING
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/README.md
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/galaxy.yml
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/meta/runtime.yml
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/doc_fragments/connection.py
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/module_utils/twnv.py
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_backup.py
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_info.py
./PREFIX/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_settings.py
./PREFIX/share/bash-completion/completions/twboot
./PREFIX/share/bash-completion/completions/twnv
./PREFIX/share/bash-completion/completions/twsim
./PREFIX/share/doc/twboot/README.md
./PREFIX/share/doc/twboot/copyright
./PREFIX/share/doc/twboot/settings.md
./PREFIX/share/man/man1/twnv.1
./PREFIX/share/man/man1/twsim.1
./PREFIX/share/man/man8/twboot.8
./PREFIX/share/twboot/twnv.schema.json
LIST
  # Pages another program of the project adds to man/ are installed too.
  grep -v -e '/man/man[1-9]/' "$work/installed" >"$work/installed_no_man" || true
  grep -v -e '/man/man[1-9]/' "$work/expected" >"$work/expected_no_man"
  diff -u "$work/expected_no_man" "$work/installed_no_man"
  for page in man1/twnv.1 man1/twsim.1 man8/twboot.8; do
    grep -qx ".$prefix/share/man/$page" "$work/installed" || { echo "missing $page"; exit 1; }
  done
  if grep -l '@[A-Z][A-Z_]*@' "$root$prefix"/share/man/man*/*; then
    echo "pages installed with markers left in them (above)"; exit 1
  fi
  "$root$prefix/bin/twboot" --version | grep -qx 'Tarnwick boot configuration utility: v[0-9.]*'
  "$root$prefix/bin/twnv" -V | grep -qx "twnv $version"
  "$root$prefix/bin/twsim" -V | grep -qx "twsim $version"
  local page="$root$prefix/share/man/man1/twnv.1"
  grep -q "$prefix/share/twboot/twnv\.schema\.json" "$page" ||
    { echo "twnv(1) does not name $prefix/share/twboot/twnv.schema.json"; exit 1; }
  grep -qF "ANSIBLE_COLLECTIONS_PATH\fR=\fI$prefix/share/ansible/collections\fR" "$page" ||
    { echo "twnv(1) does not name $prefix/share/ansible/collections"; exit 1; }
  grep -q 'All rights reserved' "$root$prefix/share/doc/twboot/copyright"
  # What twnv(1) tells is what ansible-core does with the installed collection.
  if command -v ansible-galaxy >/dev/null; then
    ANSIBLE_COLLECTIONS_PATH="$root$prefix/share/ansible/collections" \
      ansible-galaxy collection list tarnwick.nv 2>/dev/null >"$work/collections"
    [ "$(awk '$1 == "tarnwick.nv" { print $2 }' "$work/collections")" = "$collection_version" ] ||
      { echo "ansible-galaxy does not find tarnwick.nv $collection_version under $prefix:";
        cat "$work/collections"; exit 1; }
  fi
}

check_prefix /opt/tw
check_prefix /usr/local
echo "install layout as expected under /opt/tw and /usr/local"
