#!/usr/bin/env bash
# `cpack -G DEB` makes twboot_VERSION_ARCH.deb holding the installed files, with the shared
# libraries it needs as dependencies, and lintian -I --pedantic finds nothing in it but the
# tags explained below.
#   check_package.sh BUILD_DIR WORK_DIR VERSION
# Exits 77 (skipped) when the Debian tools are not installed (scripts/install-deps.sh test).
set -eu
build=$1
work=$2
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "$tool not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb="$work/twboot_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb:"; ls "$work"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/contents"
for file in ./usr/bin/twboot ./usr/bin/twnv ./usr/bin/twsim ./usr/share/man/man8/twboot.8.gz \
  ./usr/share/man/man1/twsim.1.gz ./usr/share/man/man1/twnv.1.gz \
  ./usr/share/bash-completion/completions/twboot \
  ./usr/share/bash-completion/completions/twsim ./usr/share/bash-completion/completions/twnv \
  ./usr/share/twboot/twnv.schema.json ./usr/share/doc/twboot/copyright \
  ./usr/share/doc/twboot/changelog.gz ./usr/share/doc/twboot/README.md \
  ./usr/share/doc/twboot/settings.md \
  ./usr/share/ansible/collections/ansible_collections/tarnwick/nv/plugins/modules/nv_settings.py; do
  grep -qx "$file" "$work/contents" || { echo "missing $file in package:"; cat "$work/contents"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libcurl libxml2 libssl libc6 libstdc++; do
  case $depends in
    *"$library"*) ;;
    *) echo "Depends lacks $library: $depends"; exit 1 ;;
  esac
done

[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] ||
  { echo "Recommends is not bash-completion: $(dpkg-deb -f "$deb" Recommends)"; exit 1; }
dpkg-deb -f "$deb" Description | grep -q twnv || { echo "Description does not name twnv"; exit 1; }

# Tags that stay, and why:
# - spelling-error-in-binary for "defaul", "lengH", "nott" and "ment": not texts of the programs
#   but pieces of "default", "length", "not" and "document" that the optimiser stores as 8-byte
#   immediate constants while it builds a string in place; the programs print the whole words.
# - For the Ansible collection under share/ansible: its modules start with
#   "#!/usr/bin/python" as Ansible modules do (Ansible runs them with the interpreter the
#   inventory names, never through the line), and its README.md and COPYING are part of the
#   collection's own layout, read where they lie by ansible-doc and ansible-galaxy.
collection=usr/share/ansible/collections/ansible_collections/tarnwick/nv
allowed="spelling-error-in-binary (defaul default|lengH length|nott not|ment meant) \\[usr/bin/"
allowed+="|unusual-interpreter /usr/bin/python \\[$collection/plugins/modules/[a-z_]*\\.py\\]"
allowed+="|extra-license-file \\[$collection/COPYING\\]"
allowed+="|package-contains-documentation-outside-usr-share-doc \\[$collection/README\\.md\\]"
lintian_status=0
lintian -I --pedantic --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
unexplained=$(grep -E '^[EWIPX]: ' "$work/lintian.log" | grep -Ev ": ($allowed)" || true)
if [ -n "$unexplained" ]; then
  echo "lintian tags without an explanation in $0:"
  echo "$unexplained"
  exit 1
fi
# A failing status without a tag means lintian itself did not run through.
[ "$lintian_status" -eq 0 ] || grep -qE '^[EWIPX]: ' "$work/lintian.log" ||
  { echo "lintian failed ($lintian_status)"; exit 1; }
echo "package $deb: lintian -I --pedantic reports only explained tags"
