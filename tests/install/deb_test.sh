#!/usr/bin/env bash
# Builds the Debian packages of a build (cpack -G DEB) and checks them:
# - each package holds its files at the Debian places (libkro0 the shared
#   library, libkro-dev the header, link, archive, kro.pc, CMake package
#   and kro(3), kro-tools the programs and their manuals, python3-kro, when
#   the build has the Python module, the package kro in dist-packages),
#   stripped binaries, gzipped manuals, a copyright file and
#   changelog.Debian.gz;
# - Depends name the package of every shared library a packaged binary
#   needs, and for libkro-dev libkro0 of the same version and the
#   development package of every library kro.pc makes its users link;
# - libkro0 has its shlibs entry and an ldconfig trigger, no package a
#   maintainer script but python3-kro's byte-compiling pair;
# - lintian reports no error (its warnings are printed);
# - in a throw-away root (an overlay of / in a mount namespace of its own,
#   as root): `apt-get install ./*.deb`, the tools run from PATH, a program
#   builds with pkg-config and with find_package(kro) and runs without
#   LD_LIBRARY_PATH, python3 imports kro and reads what it wrote, and
#   `apt-get purge` leaves none of the packages' files.
#   The throw-away root's package database is a private copy of the host's,
#   taken while no package is in mid-change (up to KRO_DPKG_WAIT seconds,
#   default 120; past that, the packages still in mid-change are left out and
#   named), and its apt reads no package lists or caches: another apt or dpkg
#   run on the host neither blocks the test nor shows it a half-done state.
#   The checks of Depends ask the same copy.
# Parts that this machine cannot run (no lintian, not root, no overlay) are
# said and passed over, unless KRO_PACKAGE_CHECKS=all, as CI sets it.
# Usage: deb_test.sh BUILD_DIR. Exit 77 (skipped) without dpkg-dev.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-query; do
  command -v $tool >/dev/null || { echo "skipped: no $tool (dpkg-dev)"; exit 77; }
done
strict=${KRO_PACKAGE_CHECKS:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# lintian leaves its mldbm-elf-* caches in TMPDIR: they go with $tmp.
mkdir "$tmp/tmpdir"
export TMPDIR=$tmp/tmpdir
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# A part this machine cannot run: a failure where every part must run.
cannot() {
  if [ "$strict" = all ]; then fail "$*"; else echo "not checked: $*"; fi
}

if ! cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
# CPack's warnings point at a packaging fault.
grep -A3 'CPack Warning' "$tmp/cpack.log" | sed 's/^/  /' >"$tmp/warnings"
[ -s "$tmp/warnings" ] && fail "cpack warns:"$'\n'"$(cat "$tmp/warnings")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
debversion=$version-$release
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
packages=(libkro0 libkro-dev kro-tools)
grep -q '^set(CPACK_COMPONENTS_ALL .*python3-kro' "$build/CPackConfig.cmake" && packages+=(python3-kro)
debs=()
for p in "${packages[@]}"; do
  deb=$tmp/out/${p}_${debversion}_$arch.deb
  [ -f "$deb" ] || { echo "FAIL: cpack made no $(basename "$deb"): $(ls "$tmp/out")" >&2; exit 1; }
  debs+=("$deb")
  dpkg-deb -x "$deb" "$tmp/root-$p"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' >"$tmp/contents-$p"
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' >"$tmp/control-$p"
done
[ "$(ls "$tmp"/out/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "cpack made more packages: $(ls "$tmp/out")"

# The package database the checks and the throw-away root use: a copy of
# the host's, without dpkg's journal and locks. dpkg replaces its status file
# whole, so each copy is one state of it; a package another run has in
# mid-change (unpacked, half-configured, half-installed) would make apt in the
# throw-away root try to finish that run, so the copy is retaken every 2 s
# until none is, for up to KRO_DPKG_WAIT seconds, then taken without them.
# Pending triggers are the host run's business: marked done in the copy.
admin=$tmp/dpkg
settle() {
  awk -v dropped="$tmp/dropped" 'BEGIN { RS = ""; ORS = "\n\n" }
    {
      state = $0; sub(/.*\nStatus: [^ ]+ [^ ]+ /, "", state); sub(/\n.*/, "", state)
      if (state ~ /^triggers-(pending|awaited)$/) {
        sub(/\nStatus: [^ ]+ [^ ]+ [^\n]+/, "\nStatus: install ok installed")
        gsub(/\nTriggers-(Pending|Awaited):[^\n]*(\n [^\n]*)*/, "")
      } else if (state !~ /^(installed|config-files|not-installed)$/) {
        name = $0; sub(/^Package: /, "", name); sub(/\n.*/, "", name)
        printf "%s\n", name >dropped
        next
      }
      print
    }' "$1"
}
mkdir -p "$admin"
tar -C /var/lib/dpkg --exclude=./updates --exclude=./lock --exclude=./lock-frontend --exclude=./triggers/Lock \
  --exclude=./status -cf - . | tar -C "$admin" -xf -
mkdir -p "$admin/updates"
: >"$admin/triggers/Unincorp"
waited=0
while :; do
  rm -f "$tmp/dropped"
  cp /var/lib/dpkg/status "$tmp/status" && settle "$tmp/status" >"$admin/status"
  [ ! -s "$tmp/dropped" ] && break
  if [ "$waited" -ge "${KRO_DPKG_WAIT:-120}" ]; then
    echo "another package manager run has kept packages in mid-change for ${waited} s;" \
      "left out of the package database copy: $(tr '\n' ' ' <"$tmp/dropped")"
    break
  fi
  [ "$waited" -eq 0 ] && echo "waiting for another package manager run to finish its packages in mid-change" \
    "(up to ${KRO_DPKG_WAIT:-120} s): $(tr '\n' ' ' <"$tmp/dropped")"
  sleep 2
  waited=$((waited + 2))
done

# Contents.
lib=/usr/lib/$multiarch
tools=(unchunk cutout enchunk plainout recolor annotate imagemeta imagematch kro)
declare -A want
want[libkro0]="$lib/libkro.so.$version $lib/libkro.so.0"
want[libkro-dev]="/usr/include/kro.h $lib/libkro.so $lib/libkro.a $lib/pkgconfig/kro.pc
  $lib/cmake/kro/kroConfig.cmake $lib/cmake/kro/kroConfigVersion.cmake /usr/share/man/man3/kro.3.gz"
want[kro-tools]=""
for t in "${tools[@]}"; do want[kro-tools]+=" /usr/bin/$t /usr/share/man/man1/$t.1.gz"; done
want[kro-tools]+=" /usr/share/doc/kro-tools/formats.md"
py=/usr/lib/python3/dist-packages/kro
want[python3-kro]="$py/__init__.py $py/_errors.py $py/dask.py"
for p in "${packages[@]}"; do
  for f in ${want[$p]} /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.Debian.gz; do
    grep -qxF "$f" "$tmp/contents-$p" || fail "$p lacks $f"
  done
  # Nothing outside the Debian places, no manual left uncompressed.
  grep -v -E "^/usr(/(bin|include|lib(/$multiarch(/(pkgconfig|cmake(/kro)?))?|/python3(/dist-packages(/kro)?)?)?|share(/(doc(/$p)?|man(/man[13])?))?)(/[^/]+)?)?$" \
    "$tmp/contents-$p" | sed "s/^/  /" >"$tmp/stray"
  [ -s "$tmp/stray" ] && fail "$p has files out of place:"$'\n'"$(cat "$tmp/stray")"
  grep -E '^/usr/share/man/.*[^z]$' "$tmp/contents-$p" | grep -v '/man[13]$' | grep -q . &&
    fail "$p has a manual that is not gzipped"
  for gz in $(grep '\.gz$' "$tmp/contents-$p"); do
    gzip -t "$tmp/root-$p$gz" 2>/dev/null || fail "$p: $gz is no gzip file"
  done
  head -1 "$tmp/root-$p/usr/share/doc/$p/copyright" 2>/dev/null |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p: copyright is not in the machine-readable format"
  top=$(gzip -dc "$tmp/root-$p/usr/share/doc/$p/changelog.Debian.gz" 2>/dev/null | head -1)
  case $top in "kro ($debversion) "*) ;; *) fail "$p: changelog starts '$top', not with $debversion" ;; esac
  maintainer=$(dpkg-deb -f "$tmp/out/${p}_${debversion}_$arch.deb" Maintainer)
  case $maintainer in *localhost* | "" | *'<>'*) fail "$p: Maintainer is '$maintainer'" ;; esac
  # No maintainer script: ldconfig runs from the trigger. python3-kro
  # byte-compiles its modules after unpacking and removes the compiled
  # files before removal, as dh_python3's scripts do.
  for s in preinst postinst prerm postrm; do
    case $p/$s in python3-kro/postinst | python3-kro/prerm) continue ;; esac
    grep -qx "$s" "$tmp/control-$p" && fail "$p has a $s script"
  done
done
if [[ " ${packages[*]} " == *" python3-kro "* ]]; then
  grep -q "^$py/_kro\.cpython-.*\.so$" "$tmp/contents-python3-kro" ||
    fail "python3-kro lacks the extension $py/_kro.cpython-*.so"
  dpkg-deb --ctrl-tarfile "$tmp/out/python3-kro_${debversion}_$arch.deb" | tar -x -O ./postinst 2>/dev/null |
    grep -q 'py3compile -p python3-kro' || fail "python3-kro's postinst does not byte-compile it"
  dpkg-deb --ctrl-tarfile "$tmp/out/python3-kro_${debversion}_$arch.deb" | tar -x -O ./prerm 2>/dev/null |
    grep -q 'py3clean -p python3-kro' || fail "python3-kro's prerm does not remove the compiled files"
fi

# The manuals send their readers to files the packages install
# (formats.md is in kro-tools' doc directory).
named=0
for p in "${packages[@]}"; do
  for gz in $(grep '^/usr/share/man/.*\.gz$' "$tmp/contents-$p"); do
    for doc in $(gzip -dc "$tmp/root-$p$gz" | sed 's/\\-/-/g' | grep -o '/usr/share/doc/[^ ,]*[^ ,.]'); do
      named=$((named + 1))
      grep -qxF "$doc" "$tmp"/contents-* || fail "$p: $(basename "$gz") names $doc, which no package installs"
    done
  done
done
[ $named -gt 0 ] || fail "no manual names the installed formats.md"
grep -qx 'License: Expat' "$tmp/root-libkro0/usr/share/doc/libkro0/copyright" ||
  fail "copyright: the project's files are not under License: Expat"

# Stripped: no symbol table or debug sections in what the packages install.
for elf in "$tmp"/root-kro-tools/usr/bin/* "$tmp/root-libkro0$lib/libkro.so.$version" \
  $(find "$tmp"/root-python3-kro -name '*.so' 2>/dev/null); do
  readelf -S "$elf" | grep -Eq ' \.(symtab|debug_[a-z]+) ' && fail "$(basename "$elf") is not stripped"
done
readelf -S "$tmp/root-libkro-dev$lib/libkro.a" | grep -q ' \.debug_' && fail "libkro.a has debug sections"

# Depends of libkro0 and kro-tools: for every library a packaged ELF file
# needs, the package that holds it on this machine; no -dev package.
dependsOf() { dpkg-deb -f "$tmp/out/${1}_${debversion}_$arch.deb" Depends; }
# One package name a line: versions dropped, alternatives split.
names() { sed 's/ *([^)]*)//g; s/ *, */\n/g; s/ *| */\n/g; s/:[a-z0-9]*//g'; }
# The package that holds a file (dpkg-query -S reads the whole database:
# each answer is kept).
declare -A owners
owner() {
  local p
  if [ -z "${owners[$1]+set}" ]; then
    owners[$1]=""
    for p in "$(realpath -s "$1")" "/usr$1" "${1#/usr}" "$(readlink -f "$1")"; do
      p=$(dpkg-query --admindir="$admin" -S "$p" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$p" ] &&
        { owners[$1]=$p; break; }
    done
  fi
  echo "${owners[$1]}"
}
for p in "${packages[@]}"; do
  [ "$p" = libkro-dev ] && continue
  depends=$(dependsOf $p)
  case $depends in *-dev*) fail "$p Depends names a development package: $depends" ;; esac
  names <<<"$depends" >"$tmp/depends-$p"
  for elf in $(find "$tmp/root-$p" -type f \( -path '*/bin/*' -o -name '*.so.*' -o -name '*.so' \)); do
    for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ "$soname" = libkro.so.0 ] && continue
      path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64|64bit/ {print $NF; exit}')
      [ -n "$path" ] || path=$(ldconfig -p | awk -v s="$soname" '$1 == s {print $NF; exit}')
      owner "$path" >/dev/null
      pkg=${owners[$path]}
      if [ -z "$pkg" ]; then
        fail "$(basename "$elf") needs $soname, which no installed package holds"
      elif ! grep -qxF "$pkg" "$tmp/depends-$p"; then
        fail "$(basename "$elf") needs $soname from $pkg, missing in $p's Depends: $depends"
      fi
    done
  done
done

# Depends of libkro-dev: libkro0 of this very version, and the package of
# each pkg-config module and library kro.pc makes a static link pull in
# (or a package that depends on it, as libjpeg-dev on libjpeg62-turbo-dev).
depends=$(dependsOf libkro-dev)
case ", $depends, " in *", libkro0 (= $debversion), "*) ;; *) fail "libkro-dev does not depend on libkro0 (= $debversion): $depends" ;; esac
names <<<"$depends" >"$tmp/depends-dev"
pcfile=$tmp/root-libkro-dev$lib/pkgconfig/kro.pc
provided() {
  local dep
  grep -qxF "$1" "$tmp/depends-dev" && return 0
  while read -r dep; do
    dpkg-query --admindir="$admin" -W -f='${Depends}\n' "$dep" 2>/dev/null | names | grep -qxF "$1" && return 0
  done <"$tmp/depends-dev"
  return 1
}
for module in $(sed -n 's/^Requires.private: *//p' "$pcfile" | tr ',' ' '); do
  pc=$(pkg-config --variable=pcfiledir "$module" 2>/dev/null)/$module.pc
  pkg=$(owner "$pc")
  [ -n "$pkg" ] || { fail "kro.pc requires $module, which no installed package holds"; continue; }
  provided "$pkg" || fail "kro.pc requires $module from $pkg, missing in libkro-dev's Depends: $depends"
done
for flag in $(sed -n 's/^Libs.private: *//p' "$pcfile"); do
  case $flag in -lstdc++ | -lm | -lc) continue ;; -l*) ;; *) continue ;; esac
  pkg=$(owner "$(gcc -print-file-name="lib${flag#-l}.so")")
  [ -n "$pkg" ] || { fail "kro.pc links $flag, which no installed package holds"; continue; }
  provided "$pkg" || fail "kro.pc links $flag from $pkg, missing in libkro-dev's Depends: $depends"
done
# kro.pc names /usr: pkg-config prints plain paths, none with "..".
grep -qx 'prefix=/usr' "$pcfile" || fail "kro.pc: $(grep '^prefix=' "$pcfile"), not prefix=/usr"
grep -q '\.\.' "$pcfile" && fail "kro.pc has a relative path: $(grep -F .. "$pcfile")"

# libkro0: the shlibs entry other packages depend through, and the trigger.
dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -x -C "$tmp" ./shlibs ./triggers 2>/dev/null
grep -qx "libkro 0 libkro0 (>= $version)" "$tmp/shlibs" 2>/dev/null || fail "libkro0: no shlibs entry for libkro 0"
grep -qx 'activate-noawait ldconfig' "$tmp/triggers" 2>/dev/null || fail "libkro0: no ldconfig trigger"

# lintian: no error. Its warnings stay visible in the test's output.
if command -v lintian >/dev/null; then
  lintian --fail-on error "${debs[@]}" >"$tmp/lintian" 2>&1
  status=$?
  grep -v 'running with root privileges' "$tmp/lintian"
  [ $status -eq 0 ] || fail "lintian reports errors (status $status)"
else
  cannot "lintian is not installed"
fi

# The throw-away root: everything a user does, from installing to purging.
rootTest() {
  local m=$tmp/overlay/merged
  mkdir -p "$tmp/overlay/"{upper,work,merged}
  mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/overlay/upper,workdir=$tmp/overlay/work" "$m" || return 2
  mount --rbind /dev "$m/dev" && mount -t proc proc "$m/proc" || return 2
  # apt and dpkg in the root work on the private copy of the database and on
  # empty lists and caches: the packages installed and the ./*.deb given.
  mkdir -p "$tmp/apt-lists/partial" "$tmp/apt-cache/archives/partial"
  mount --bind "$admin" "$m/var/lib/dpkg" && mount --bind "$tmp/apt-lists" "$m/var/lib/apt/lists" &&
    mount --bind "$tmp/apt-cache" "$m/var/cache/apt" || return 2
  mkdir -p "$m/kro-test/consumer"
  cp "${debs[@]}" "$m/kro-test/"
  cp "$here/prog.c" "$m/kro-test/"
  cp "$here/consumer/CMakeLists.txt" "$m/kro-test/consumer/"
  # man-db's index is not under test and takes seconds to rebuild.
  rm -f "$m/var/lib/man-db/auto-update"
  # Nothing of kro in the root before: the packages are what the checks use.
  for f in /usr/include/kro.h $lib/libkro.so.0 $lib/pkgconfig/kro.pc /usr/local/include/kro.h; do
    [ -e "$m$f" ] && { echo "FAIL: the root already has $f" >&2; return 1; }
  done
  chroot "$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
    PACKAGES="${packages[*]}" \
    bash -euxo pipefail -c '
      cd /kro-test
      apt-get install -y -qq --no-install-recommends ./*.deb >install.log 2>&1 ||
        { cat install.log; echo "apt-get install failed"; exit 1; }
      [ "$(command -v unchunk)" = /usr/bin/unchunk ]
      [ "$(plainout 2>&1)" = "Usage: plainout filename.kro filename.png" ]
      cc -o prog prog.c $(pkg-config --cflags --libs kro)
      mkdir run && [ "$(./prog run)" = "kro ok" ]
      readelf -d prog | grep -q "NEEDED.*libkro.so.0"
      enchunk run/p.png p.kro2 16 2 && unchunk p.kro2 p.png && [ -s p.png ]
      cmake -S consumer -B consumer-build >cmake.log 2>&1 && cmake --build consumer-build >>cmake.log 2>&1 ||
        { cat cmake.log; echo "find_package(kro) build failed"; exit 1; }
      [ "$(consumer-build/prog run)" = "kro ok" ]
      py=/usr/lib/python3/dist-packages/kro
      if [ -d $py ]; then
        ls $py/__pycache__/__init__.*.pyc  # byte-compiled at install
        python3 -c "if 1:
          import numpy, kro, kro.dask
          kro.write_kro2(\"run/a.kro2\", numpy.full((40, 50, 4), 255, numpy.uint8), chunk=16)
          assert (kro.open(\"run/a.kro2\").read(5, 5, 20, 20) == 255).all()
          assert kro.dask.read(\"run/a.kro2\").sum().compute() == 255 * 40 * 50 * 4"
      fi
      apt-get purge -y -qq $PACKAGES >purge.log 2>&1 ||
        { cat purge.log; echo "apt-get purge failed"; exit 1; }
      [ ! -e $py ] || { echo "apt-get purge left $py: $(find $py)"; exit 1; }
      for p in $PACKAGES; do
        if dpkg-query -W -f="\${Status}" $p 2>/dev/null | grep -q " installed"; then
          echo "$p is still installed"; exit 1
        fi
      done
    ' >"$tmp/root.log" 2>&1 || { sed 's/^/  | /' "$tmp/root.log" >&2; echo "FAIL: in the throw-away root" >&2; return 1; }
  local left=""
  for p in "${packages[@]}"; do
    while read -r f; do
      [ -n "$f" ] && [ "$f" != /usr ] && [ -e "$m$f" ] || continue
      # Directories that other packages share stay.
      [ -d "$m$f" ] && [ ! -L "$m$f" ] && [ "$(find "$m$f" -mindepth 1 | head -1)" ] && continue
      case $f in /usr/bin | /usr/include | /usr/lib | $lib | $lib/pkgconfig | $lib/cmake | /usr/share | \
        /usr/share/doc | /usr/share/man | /usr/share/man/man1 | /usr/share/man/man3) continue ;; esac
      left+=" $f"
    done <"$tmp/contents-$p"
  done
  [ -z "$left" ] || { echo "FAIL: apt-get purge left:$left" >&2; return 1; }
  return 0
}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v apt-get >/dev/null; then
  cannot "install and purge in a throw-away root (needs root, unshare and apt-get)"
else
  export tmp lib version debversion here failures admin
  export -f rootTest
  # Its own mount namespace: the overlay and its mounts vanish with it.
  debs_list=$(printf '%q ' "${debs[@]}")
  packages_list="${packages[*]}"
  unshare --mount --propagation private bash -c "
    set -uo pipefail
    debs=($debs_list)
    packages=($packages_list)
    rootTest" 2>&1
  status=$?
  case $status in
    0) echo "throw-away root: apt-get install, tools from PATH, pkg-config and find_package builds, purge: ok" ;;
    2) cannot "install and purge in a throw-away root (no overlay mount here)" ;;
    *) failures=$((failures + 1)) ;;
  esac
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$(basename -a "${debs[@]}" | tr '\n' ' '): contents, Depends, shlibs, trigger, lintian: ok"
