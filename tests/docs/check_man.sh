#!/usr/bin/env bash
# Each man page renders without a single groff warning.
#   check_man.sh PAGE...
set -u
status=0
for page in "$@"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:"; echo "$warnings"; status=1
  fi
done
exit $status
