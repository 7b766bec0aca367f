#!/usr/bin/env bash
# Builds the Debian package of a build (cpack -G DEB) and checks it: the
# tools, library, header, pkg-config file and manuals are in it, its
# Depends name the Debian package of every shared library a packaged
# program or libkro.so needs (and no development package), libkro.so.0
# has its shlibs entry and ldconfig call, and the unpacked tools run.
# Usage: deb_test.sh BUILD_DIR. Exit 77 (skipped) without dpkg-dev.
set -uo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-query; do
  command -v $tool >/dev/null || { echo "skipped: no $tool (dpkg-dev)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single .deb" >&2; exit 1; }
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
tools=(unchunk cutout enchunk plainout recolor annotate imagemeta imagematch)
want=(/usr/include/kro.h /usr/lib/libkro.so.0.1.0 /usr/lib/libkro.a /usr/lib/pkgconfig/kro.pc
  /usr/lib/cmake/kro/kroConfig.cmake /usr/share/man/man3/kro.3)
for t in "${tools[@]}"; do want+=("/usr/bin/$t" "/usr/share/man/man1/$t.1"); done
for f in "${want[@]}"; do
  grep -qx "$f" "$tmp/contents" || fail "not in the package: $f"
done

# Depends: for every library a packaged ELF file needs, the package that
# holds it on this machine.
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *-dev*) fail "Depends names a development package: $depends" ;; esac
# One package name a line: versions dropped, alternatives split.
sed 's/ *([^)]*)//g; s/ *, */\n/g; s/ *| */\n/g' <<<"$depends" >"$tmp/depends"
dpkg-deb -x "$deb" "$tmp/root"
for elf in "$tmp"/root/usr/bin/* "$tmp"/root/usr/lib/libkro.so.0.1.0; do
  for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ "$soname" = libkro.so.0 ] && continue
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64|64bit/ {print $NF; exit}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v s="$soname" '$1 == s {print $NF; exit}')
    pkg=""
    for p in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
      pkg=$(dpkg-query -S "$p" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$pkg" ] && break
    done
    if [ -z "$pkg" ]; then
      fail "$(basename "$elf") needs $soname, which no installed package holds"
    elif ! grep -qxF "$pkg" "$tmp/depends"; then
      fail "$(basename "$elf") needs $soname from $pkg, missing in Depends: $depends"
    fi
  done
done

# libkro.so.0: the shlibs entry other packages depend through, and ldconfig.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$tmp" ./shlibs ./postinst 2>/dev/null
grep -q '^libkro 0 ' "$tmp/shlibs" 2>/dev/null || fail "no shlibs entry for libkro 0"
grep -q ldconfig "$tmp/postinst" 2>/dev/null || fail "postinst does not run ldconfig"

# The unpacked tools run (they link the archive, not libkro.so).
out=$("$tmp/root/usr/bin/plainout" 2>&1)
[ "$out" = "Usage: plainout filename.kro filename.png" ] || fail "unpacked plainout prints '$out'"
out=$("$tmp/root/usr/bin/imagematch" 2>&1)
[ "$out" = "Usage: imagematch filename.gif filename.gif" ] || fail "unpacked imagematch prints '$out'"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$(basename "$deb"): contents, Depends ($depends), shlibs, tools: ok"
