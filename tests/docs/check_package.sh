#!/usr/bin/env bash
# `cpack -G DEB` makes twboot_VERSION_ARCH.deb holding the installed files, with the shared
# libraries it needs as dependencies, and lintian -I --pedantic finds nothing in it but the
# tags the package's own overrides (packaging/lintian-overrides) explain.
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
  ./usr/share/doc/twboot/settings.md ./usr/share/lintian/overrides/twboot \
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

# The package is one release: its version, the collection's, the man pages' version and date
# and the changelog's all come from the project's version and the changelog entry.
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  { echo "package version $(dpkg-deb -f "$deb" Version), not $version"; exit 1; }
IFS=. read -r major minor patch tweak <<<"$version"
collection=usr/share/ansible/collections/ansible_collections/tarnwick/nv
grep -qx "version: $major.$minor.$patch+$tweak" "$unpacked/$collection/galaxy.yml" ||
  { echo "the collection's galaxy.yml does not say $major.$minor.$patch+$tweak:";
    grep version "$unpacked/$collection/galaxy.yml"; exit 1; }
changelog=$(zcat "$unpacked/usr/share/doc/twboot/changelog.gz")
head -n 1 <<<"$changelog" | grep -q "^twboot ($version) " ||
  { echo "changelog does not start with version $version:"; head -n 1 <<<"$changelog"; exit 1; }
released=$(date -u -d "$(sed -n 's/^ -- .*>  //p' <<<"$changelog" | head -n 1)" +%F)
for page in "$unpacked"/usr/share/man/man*/*.gz; do
  zcat "$page" | grep -q "^\.TH [A-Z]* [1-9] \"$released\" \"twboot $version\"" ||
    { echo "$page: header is not of $released and $version:"; zcat "$page" | grep '^\.TH'; exit 1; }
done
# twnv(1) names the files where this package puts them.
zcat "$unpacked/usr/share/man/man1/twnv.1.gz" | grep -q '/usr/share/twboot/twnv\.schema\.json' ||
  { echo "twnv(1) does not name /usr/share/twboot/twnv.schema.json"; exit 1; }

# The tags that stay are overridden in the package, each with the reason in a comment above it;
# lintian must then report nothing at all, info tags included (an override that no longer
# matches is itself reported, as unused-override).
overrides="$unpacked/usr/share/lintian/overrides/twboot"
[ -f "$overrides" ] || { echo "the package has no $overrides"; exit 1; }
awk '/^#/ { explained = 1; next } /^$/ { explained = 0; next }
     !explained { print FILENAME ": no comment says why: " $0; bad = 1 }
     END { exit bad }' "$overrides" || exit 1
lintian_status=0
lintian -I --pedantic --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
if grep -qE '^[EWIPXCO]: ' "$work/lintian.log"; then
  echo "lintian tags that no override in packaging/lintian-overrides explains (above)"
  exit 1
fi
[ "$lintian_status" -eq 0 ] || { echo "lintian failed ($lintian_status)"; exit 1; }
echo "package $deb: lintian -I --pedantic reports no tag but those overridden with a reason"
