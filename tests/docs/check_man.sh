#!/usr/bin/env bash
# Each man page renders without a single groff warning, both as man(1) shows it on a terminal
# (-Tutf8, where long words cannot be adjusted) and typeset (the default device).
#   check_man.sh VERSION CHANGELOG PAGE...
# Every page also names the project's version in its header and is dated from the release's
# changelog entry (never from the day of the build), and its SEE ALSO section names each of
# the other pages with the section that page is installed in.
set -u
version=$1
released=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$2" | head -n 1)" +%F) || exit 1
shift 2
status=0
for page in "$@"; do
  for device in utf8 ps; do
    warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
    if [ -n "$warnings" ]; then
      echo "$page (-T$device):"; echo "$warnings"; status=1
    fi
  done
  if ! head -n 5 "$page" | grep -q "^\.TH [A-Z]* [1-9] \"$released\" \"twboot $version\""; then
    echo "$page: header does not name version $version and date $released:"
    grep -m1 '^\.TH' "$page"; status=1
  fi
  see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page")
  for other in "$@"; do
    [ "$other" = "$page" ] && continue
    name=$(basename "$other"); section=${name##*.}; name=${name%.*}
    if ! grep -q "^\.BR $name ($section)" <<<"$see_also"; then
      echo "$page: SEE ALSO does not name $name($section)"; status=1
    fi
    if grep -q "^\.BR $name ([^$section])" "$page"; then
      echo "$page: names $name in a section other than $section:"
      grep "^\.BR $name (" "$page"; status=1
    fi
  done
done
exit $status
