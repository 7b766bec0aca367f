#!/usr/bin/env bash
# Runs every command of the README's examples and compares what it prints
# with what the README shows under it.
#
# An example is a fenced block right after a line "<!-- example -->". In it
# a line "$ command" is a command, and the lines up to the next command are
# its standard output and standard error as printed, in order. Every
# command must exit 0 (an example of a failure shows it with `; echo $?`).
# The commands of all examples run in order in one shell, from the top of
# a tree laid out as after scripts/demo.sh: build/ (the build under test),
# demo-output/, and the clone's docs/ and tests/.
#
# The script under the line "<!-- demo-script -->" must be the one
# scripts/demo.sh draws the README's picture with (its here-document).
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
readme=$src/README.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/demo-output" "$tmp/cases"
ln -s "$build" "$tmp/tree/build"
ln -s "$src/docs" "$tmp/tree/docs"
ln -s "$src/tests" "$tmp/tree/tests"

# Split the examples into cases/N.cmd and cases/N.expected.
awk -v dir="$tmp/cases" '
  function flush() { if (n > 0) close(dir "/" n ".expected") }
  /^<!-- example -->$/ { marked = 1; next }
  marked && /^```/ { marked = 0; inblock = 1; next }
  marked { print "the example marker is not followed by a fenced block: " $0 > "/dev/stderr"; exit 2 }
  inblock && /^```$/ { inblock = 0; next }
  inblock && /^\$ / {
    flush(); n++
    printf "%s\n", substr($0, 3) > (dir "/" n ".cmd"); close(dir "/" n ".cmd")
    printf "" > (dir "/" n ".expected")
    next
  }
  inblock {
    if (n == 0) { print "an example block does not start with a command: " $0 > "/dev/stderr"; exit 2 }
    print >> (dir "/" n ".expected")
  }
  END { flush(); print n > (dir "/count") }
' "$readme" || exit 1
count=$(cat "$tmp/cases/count")
if [ "$count" -eq 0 ]; then
  echo "FAIL: no examples found in $readme (blocks after <!-- example -->)" >&2
  exit 1
fi

# One shell runs them all, so `cd` and `export` carry over as for a reader.
runner=$tmp/runner.sh
{
  echo 'cd "$1" || exit 100'
  for ((i = 1; i <= count; i++)); do
    echo "{"
    cat "$tmp/cases/$i.cmd"
    echo "} >\"$tmp/cases/$i.got\" 2>&1 </dev/null; echo \$? >\"$tmp/cases/$i.status\""
  done
} >"$runner"
env -i PATH=/usr/bin:/bin HOME="$tmp" LC_ALL=C.UTF-8 \
  ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
  bash "$runner" "$tmp/tree"

failures=0
sed -n '/^<!-- demo-script -->$/,/^```$/p' "$readme" | sed -n "/<<'SCRIPT'$/,/^SCRIPT$/p" | sed '1d;$d' >"$tmp/readme-script"
sed -n "/<<'SCRIPT'$/,/^SCRIPT$/p" "$src/scripts/demo.sh" | sed '1d;$d' >"$tmp/demo-script"
if [ ! -s "$tmp/readme-script" ] || ! diff -u --label "README shows" --label "scripts/demo.sh runs" \
  "$tmp/readme-script" "$tmp/demo-script" >"$tmp/diff"; then
  echo "FAIL: the README's annotate script (after <!-- demo-script -->) is not the one scripts/demo.sh runs" >&2
  cat "$tmp/diff" >&2
  failures=$((failures + 1))
fi
for ((i = 1; i <= count; i++)); do
  cmd=$(cat "$tmp/cases/$i.cmd")
  status=$(cat "$tmp/cases/$i.status" 2>/dev/null || echo "not run")
  if [ "$status" != 0 ]; then
    echo "FAIL: \$ $cmd: exit status $status" >&2
    sed 's/^/  | /' "$tmp/cases/$i.got" >&2
    failures=$((failures + 1))
  elif ! diff -u --label "README shows" --label "the command printed" \
    "$tmp/cases/$i.expected" "$tmp/cases/$i.got" >"$tmp/diff"; then
    echo "FAIL: \$ $cmd" >&2
    cat "$tmp/diff" >&2
    failures=$((failures + 1))
  fi
done
if [ $failures -ne 0 ]; then
  echo "$failures README check(s) failed (of $count commands and the demo script)" >&2
  exit 1
fi
echo "all $count README commands work as shown"
