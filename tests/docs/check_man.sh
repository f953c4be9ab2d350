#!/usr/bin/env bash
# Each man page renders without a single groff warning, both as man(1) shows it on a terminal
# (-Tutf8, where long words cannot be adjusted) and typeset (the default device).
#   check_man.sh VERSION PAGE...
# Every page also names the project's version in its header.
set -u
version=$1
shift
status=0
for page in "$@"; do
  for device in utf8 ps; do
    warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
    if [ -n "$warnings" ]; then
      echo "$page (-T$device):"; echo "$warnings"; status=1
    fi
  done
  if ! head -n 5 "$page" | grep -q "^\.TH .*\"twboot $version\""; then
    echo "$page: header does not name version $version:"; grep -m1 '^\.TH' "$page"; status=1
  fi
done
exit $status
