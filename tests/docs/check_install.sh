#!/usr/bin/env bash
# `cmake --install` with DESTDIR and a prefix puts every file of the package in place, and
# nothing else.
#   check_install.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
DESTDIR="$work/root" cmake --install "$build" --prefix /opt/tw >/dev/null
(cd "$work/root" && find . -type f -o -type l | sort) >"$work/installed"
cat >"$work/expected" <<'LIST'
./opt/tw/bin/twboot
./opt/tw/bin/twnv
./opt/tw/bin/twsim
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/COPYING
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/README.md
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/galaxy.yml
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/meta/runtime.yml
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/doc_fragments/connection.py
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/module_utils/twnv.py
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_backup.py
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_info.py
./opt/tw/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_settings.py
./opt/tw/share/bash-completion/completions/twboot
./opt/tw/share/bash-completion/completions/twnv
./opt/tw/share/bash-completion/completions/twsim
./opt/tw/share/doc/twboot/README.md
./opt/tw/share/doc/twboot/copyright
./opt/tw/share/doc/twboot/settings.md
./opt/tw/share/man/man1/twnv.1
./opt/tw/share/man/man1/twsim.1
./opt/tw/share/man/man8/twboot.8
./opt/tw/share/twboot/twnv.schema.json
LIST
# Pages another program of the project adds to man/ are installed too.
grep -v -e '/man/man[1-9]/' "$work/installed" >"$work/installed_no_man" || true
grep -v -e '/man/man[1-9]/' "$work/expected" >"$work/expected_no_man"
diff -u "$work/expected_no_man" "$work/installed_no_man"
for page in man1/twnv.1 man1/twsim.1 man8/twboot.8; do
  grep -qx "./opt/tw/share/man/$page" "$work/installed" || { echo "missing $page"; exit 1; }
done
"$work/root/opt/tw/bin/twboot" --version | grep -qx 'Tarnwick boot configuration utility: v[0-9.]*'
"$work/root/opt/tw/bin/twnv" -V | grep -qx 'twnv [0-9.]*'
# twnv(1) names the schema where the package puts it.
grep -q '/usr/share/twboot/twnv\.schema\.json' "$work/root/opt/tw/share/man/man1/twnv.1"
grep -q 'All rights reserved' "$work/root/opt/tw/share/doc/twboot/copyright"
echo "install layout as expected"
