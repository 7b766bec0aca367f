#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a new user would,
# from a clean environment: runs the README's install recipe as it stands
# there (with the temporary prefix for /opt/kro), which installs the tree
# and builds a small C program through pkg-config (shared, with the rpath
# it gives, and --static); both must start as built. Then builds through
# find_package(kro) (shared and archive), runs the installed tools and
# checks what they load.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# A clean environment: nothing of ours but PATH.
clean() { env -i PATH=/usr/bin:/bin HOME="$tmp" "$@"; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# Runs a built program that must print "kro ok" and exit 0.
expectOk() {
  local what=$1 out
  shift
  mkdir -p "$tmp/run"
  if ! out=$("$@" "$tmp/run" 2>&1) || [ "$out" != "kro ok" ]; then
    fail "$what: program printed '$out'"
  fi
}

# The recipe runs where the README's reader stands: the top of the clone,
# with the build in build/ and their prog.c.
readme=$here/../../README.md
recipe=$(sed -n '/^<!-- install-recipe -->$/,/^```$/p' "$readme" | sed '1,2d;$d')
[ -n "$recipe" ] || { echo "FAIL: no block after <!-- install-recipe --> in $readme" >&2; exit 1; }
top=$tmp/top
mkdir -p "$top"
ln -s "$build" "$top/build"
cp "$here/prog.c" "$top/"
if ! (cd "$top" && clean bash -euo pipefail -c "${recipe//\/opt\/kro/$prefix}") >"$tmp/install.log" 2>&1; then
  sed 's/^/  | /' "$tmp/install.log" >&2
  echo "FAIL: the README's install recipe:"$'\n'"$recipe" >&2
  exit 1
fi
pc=$prefix/lib/pkgconfig
lib=$prefix/lib

# The tree.
for f in include/kro.h lib/libkro.a lib/libkro.so lib/pkgconfig/kro.pc \
  lib/cmake/kro/kroConfig.cmake lib/cmake/kro/kroConfigVersion.cmake share/man/man3/kro.3 \
  share/doc/kro/formats.md share/doc/kro/LICENSE; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
tools=(unchunk cutout enchunk plainout recolor annotate imagemeta imagematch kro)
for t in "${tools[@]}"; do
  [ -x "$prefix/bin/$t" ] || fail "not installed: bin/$t"
  [ -f "$prefix/share/man/man1/$t.1" ] || fail "not installed: share/man/man1/$t.1"
done
# The manuals name the format document where this tree has it.
named=0
for page in "$prefix"/share/man/man*/*; do
  for doc in $(sed 's/\\-/-/g' "$page" | grep -oE '(^| )share/doc/[^ ,]*[^ ,.]'); do
    named=$((named + 1))
    [ -f "$prefix/$doc" ] || fail "$(basename "$page") names $doc, which the install tree lacks"
  done
done
[ $named -gt 0 ] || fail "no manual names the installed formats.md"
grep -qx 'License: MIT' "$pc/kro.pc" || fail "kro.pc names no licence"
# A relocatable pkg-config file names no directory of the machine it was built on.
grep -Eq "/usr/local|$build" "$pc/kro.pc" && fail "kro.pc names a fixed prefix: $(grep prefix= "$pc/kro.pc")"

# libkro.so: a SONAME with the ABI version, and only the API exported.
soname=$(readelf -d "$lib/libkro.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkro.so.0 ] || fail "SONAME is '$soname', not libkro.so.0"
[ "$(readlink "$lib/libkro.so.0")" = libkro.so.0.1.0 ] || fail "libkro.so.0 does not point at libkro.so.0.1.0"
stray=$(nm -D --defined-only "$lib/libkro.so" | awk '{print $3}' | grep -v '^kro' | tr '\n' ' ')
[ -z "$stray" ] || fail "libkro.so exports more than kro.h: $stray"
for sym in kroImageCreateFromPng kroImageCreateFromKro2Part kroImageStringFT kroOutputOpen; do
  nm -D --defined-only "$lib/libkro.so" | grep -qw "$sym" || fail "libkro.so does not export $sym"
done

# The recipe's programs: prog needs libkro.so.0 and finds it through its
# rpath; prog-static has the archive and every library it needs, from
# Libs.private and Requires.private.
needed "$top/prog" | grep -qx libkro.so.0 || fail "recipe's pkg-config link: prog does not need libkro.so.0"
expectOk "the README's shared link" clean "$top/prog"
needed "$top/prog-static" | grep -q libkro && fail "recipe's pkg-config --static link: prog-static needs libkro.so"
expectOk "the README's static link" clean "$top/prog-static"

# The tree works after a move: kro.pc and the CMake package find their
# prefix from their own place. The rest runs on the moved tree.
mv "$prefix" "$tmp/moved"
prefix=$tmp/moved
inc=$(clean PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=includedir kro)
[ -f "$inc/kro.h" ] || fail "moved tree: pkg-config includedir '$inc' holds no kro.h"

# find_package(kro): kro::kro is libkro.so, or the archive with KRO_USE_STATIC_LIBS.
for variant in shared static; do
  opt=-DKRO_USE_STATIC_LIBS=OFF
  [ $variant = static ] && opt=-DKRO_USE_STATIC_LIBS=ON
  b=$tmp/consumer-$variant
  if clean cmake -S "$here/consumer" -B "$b" -DCMAKE_PREFIX_PATH="$prefix" $opt >"$tmp/cm.log" 2>&1 &&
    clean cmake --build "$b" >>"$tmp/cm.log" 2>&1; then
    if [ $variant = shared ]; then
      needed "$b/prog" | grep -qx libkro.so.0 || fail "find_package shared: prog does not need libkro.so.0"
    else
      needed "$b/prog" | grep -q libkro && fail "find_package static: prog needs libkro.so"
    fi
    expectOk "find_package $variant" clean "$b/prog"
  else
    fail "find_package $variant build: $(tail -20 "$tmp/cm.log")"
  fi
done

# The installed tools link the archive: each loads only the libraries it
# calls, and a converter never a JPEG, GIF or font library.
for t in "${tools[@]}"; do
  libs=$(needed "$prefix/bin/$t" | tr '\n' ' ')
  case " $libs " in *" libc.so.6 "*) ;; *) fail "$t: no libc.so.6 among '$libs'" ;; esac
  case " $libs " in *" libkro"*) fail "$t needs libkro.so: $libs" ;; esac
  case $t in
    unchunk | cutout | enchunk | plainout | recolor)
      for l in $libs; do
        case $l in libjpeg* | libgif* | libfreetype* | libfontconfig*) fail "$t needs $l" ;; esac
      done
      ;;
  esac
done

# They run from the clean environment: PNG -> KRO2 -> region -> PNG.
work=$tmp/work
mkdir -p "$work"
cp "$tmp/run/p.png" "$work/in.png"
if ! (cd "$work" && clean "$prefix/bin/enchunk" in.png in.kro2 16 2 && clean "$prefix/bin/unchunk" in.kro2 whole.png &&
  [ "$(clean "$prefix/bin/cutout" in.kro2 part.png 1 2 3 4)" = "Extracting from (1, 2), size is 3x4" ] &&
  [ -s whole.png ] && [ -s part.png ]); then
  fail "installed converters: PNG -> KRO2 -> PNG failed"
fi
out=$(clean "$prefix/bin/plainout" 2>&1)
[ "$out" = "Usage: plainout filename.kro filename.png" ] || fail "installed plainout: usage is '$out'"

# The Python package, when the build has it: the interpreter it was built
# for imports it from the prefix's site directory and reads a region.
pydir=$(sed -n 's/^KRO_PYTHON_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
pyexe=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
pydone=""
if grep -q '^KRO_BUILD_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  if [ -f "$prefix/$pydir/kro/__init__.py" ] && ls "$prefix/$pydir"/kro/_kro.*.so >/dev/null 2>&1 &&
    (cd "$work" && clean PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 "$pyexe" -c "if 1:
      import kro
      assert kro.__file__.startswith('$prefix/')
      img = kro.open('in.kro2')
      assert img.read(1, 2, 3, 4).shape == (4, 3, 4)") 2>"$tmp/py.log"; then
    pydone=", Python module"
  else
    fail "installed Python module ($prefix/$pydir/kro): $(cat "$tmp/py.log")"
  fi
fi

# A project that takes the source tree as a subdirectory builds no tests,
# so it configures without GoogleTest.
sub=$tmp/sub
mkdir -p "$sub"
cat >"$sub/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(kro_subproject C CXX)
add_subdirectory("$here/../.." kro)
add_executable(prog "$here/prog.c")
target_link_libraries(prog PRIVATE kro::kro)
EOF
if ! cmake -S "$sub" -B "$sub/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/sub.log" 2>&1; then
  tail -n 20 "$tmp/sub.log" >&2
  fail "add_subdirectory(kro) without GoogleTest does not configure"
elif [ -e "$sub/build/kro/tests" ]; then
  fail "add_subdirectory(kro) builds the tests"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install tree, pkg-config (shared, static), find_package (shared, static), tools, subproject$pydone: ok"
