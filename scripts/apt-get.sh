#!/usr/bin/env bash
# apt-get with its arguments, waiting for another apt or dpkg run on the
# machine to let go of its locks, up to 10 minutes: DPkg::Lock::Timeout waits
# for dpkg's locks; the package lists' lock (apt-get update) has no such
# option, so a run that found it taken is tried again every 5 s.
set -uo pipefail
deadline=$((SECONDS + 600))
while :; do
  out=$(apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1)
  status=$?
  if [ $status -eq 0 ] || ! grep -q '^E: Could not get lock' <<<"$out" || [ $SECONDS -ge $deadline ]; then
    if [ $status -eq 0 ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
    else
      printf '%s\n' "$out" >&2
    fi
    exit $status
  fi
  sleep 5
done
