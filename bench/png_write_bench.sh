#!/usr/bin/env bash
# The PNG writer against its peers: unchunk on the bench pictures against
# ImageMagick and vips copy (time and size), against the unchunk of another
# revision (time side by side, size, same pixels), a 512x512 cutout from a
# 16384x16384 KRO2 file, unchunk and enchunk over KRO_THREADS, and the
# coders on the same filtered rows.
#
#   bench/png_write_bench.sh               # everything, ~10 min
#   RUNS=3 SKIP_BIG=1 bench/png_write_bench.sh
#   THREADS=1 PEERS=0 SKIP_BIG=1 SKIP_THREADS=1 BASE_REV=main bench/png_write_bench.sh   # before/after
#   CODERS=k16k INPUTS= SKIP_BIG=1 SKIP_THREADS=1 BASE_REV= bench/png_write_bench.sh    # the coders on K
#   CUTS="big b g k c h j d e" INPUTS= SKIP_BIG=1 SKIP_THREADS=1 BASE_REV=main bench/png_write_bench.sh   # small cuts
#
# Environment: BUILD_DIR (default <repo>/build-pngbench), WORK (default
# /tmp/kro-pngw), RUNS (timed runs per command, default 5), INPUTS (default
# "a b c d e f g h i j k"; k16k is the 16384x16384 K, made on first use,
# 136 MB), THREADS (KRO_THREADS for every unchunk run, default unset: all
# CPUs), PEERS=0 skips ImageMagick and vips, BASE_REV (the revision whose
# unchunk runs beside ours, default the last one that builds with the
# writer before the literal coder; empty to skip), SKIP_BIG=1 skips the
# 16384x16384 cut (1.7 GiB while it is made, 300 MB on disk, removed
# after), SKIP_THREADS=1 the thread counts. CODERS (inputs, default none):
# one thread, unchunk as chosen against the same build with its coder
# forced (our LZ77 coder, libdeflate 3, 4, 6), which writes the same
# filtered rows; that build is a copy of this tree with one override
# added after the choice (KRO_CODER_FORCE=z|l|dN), in $WORK/forced-src.
# CUTS (inputs, default none; big is the 16384x16384 photo, made on first
# use and kept): a 512x512 cut at (1000, 1500) of each with cutout, one
# thread, as chosen and with each coder forced (the trials still run), and
# with the cutout of BASE_REV when given.
# Peers run single-threaded; the load average is printed with the figures,
# since other work on the machine shows in every time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-pngbench}
WORK=${WORK:-/tmp/kro-pngw}
RUNS=${RUNS:-5}
INPUTS=${INPUTS-a b c d e f g h i j k}
PEERS=${PEERS:-1}
CODERS=${CODERS:-}
CUTS=${CUTS:-}
BASE_REV=${BASE_REV-75c6863^}
MAGICK=/usr/bin/convert
VIPS=/usr/bin/vips
PY=/usr/bin/python3  # Debian's, with python3-pil
say() { printf '\n== %s\n' "$*" >&2; }
need=("$PY" /usr/bin/time)
[ "$PEERS" = 1 ] && need+=("$VIPS")
[ "$PEERS" = 1 ] || { [ -n "$BASE_REV" ] && [ -n "$INPUTS" ]; } && need+=("$MAGICK")
for t in "${need[@]}"; do
  [ -x "$t" ] || { echo "missing $t (bench/compare.sh installs the peers)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "missing hyperfine" >&2; exit 1; }

say "building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j4 --target unchunk cutout enchunk kro_make_image >/dev/null
BIN=$BUILD_DIR
BASE=""
if [ -n "$BASE_REV" ]; then
  say "building unchunk of $BASE_REV for the before sizes"
  src=$WORK/base-src
  rm -rf "$src" && mkdir -p "$src"
  git -C "$ROOT" archive "$BASE_REV" | tar -x -C "$src"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$src/build" -j4 --target unchunk cutout >/dev/null
  BASE=$src/build/unchunk
fi

mkdir -p "$WORK"
cd "$WORK"
say "inputs in $WORK"
for x in a c d f g h i j k; do [ -f $x.png ] || { "$PY" "$ROOT/bench/make_inputs.py" .; break; }; done
case " $INPUTS $CODERS " in *" k16k "*) [ -f k16k.png ] || "$PY" "$ROOT/bench/make_inputs.py" --big . ;; esac
"$BIN/kro_make_image" photo 4096 4096 b.png
"$BIN/kro_make_image" palette 2048 2048 e.png
for x in $INPUTS $CODERS $CUTS; do [ "$x" = big ] || [ "$x.kro2" -nt "$x.png" ] || "$BIN/enchunk" "$x.png" "$x.kro2" 64 2; done
TENV=""
[ -n "${THREADS:-}" ] && TENV="KRO_THREADS=$THREADS"

medians() { "$PY" -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }
size() { stat -c %s "$1"; }
r2() { "$PY" -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
ms() { "$PY" -c "import sys; print('%.0f' % (float(sys.argv[1]) * 1000))" "$1"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

out=png-write-results.txt
{
  echo "PNG writer, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "times: hyperfine medians of $RUNS runs, warm cache; unchunk ${TENV:-with KRO_THREADS unset (one thread)}; peers MAGICK_THREAD_LIMIT=1, VIPS_CONCURRENCY=1"
  echo "before: ${BASE_REV:-none}, timed in the same hyperfine run"
  echo
  echo "| in | unchunk ms | before ms | before/unchunk time | IM ms | vips ms | vips/unchunk time | unchunk B | before B | unchunk/before size | IM B | vips B | unchunk/IM size | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$out"
for x in $INPUTS; do
  say "input $x"
  l=$(load)
  cmds=("env $TENV $BIN/unchunk $x.kro2 $x-kro.png")
  [ -n "$BASE" ] && cmds+=("env $TENV $BASE $x.kro2 $x-before.png")
  [ "$PEERS" = 1 ] && cmds+=("env MAGICK_THREAD_LIMIT=1 $MAGICK $x.png $x-im.png" "env VIPS_CONCURRENCY=1 $VIPS copy $x.png $x-vips.png")
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$x.json" "${cmds[@]}" >&2
  t=($(medians "$x.json"))
  tk=${t[0]} k=1
  tb="-" rt="-" sb="-" rb="-" ti="-" tv="-" rv="-" si="-" sv="-" ri="-"
  if [ -n "$BASE" ]; then
    tb=$(ms "${t[1]}") rt=$(r2 "${t[1]}" "$tk") k=2
    sb=$(size "$x-before.png")
    rb=$(r2 "$(size "$x-kro.png")" "$sb")
    cmp -s <("$MAGICK" "$x-kro.png" rgba:-) <("$MAGICK" "$x-before.png" rgba:-) || echo "PIXELS DIFFER: $x" >&2
  fi
  if [ "$PEERS" = 1 ]; then
    ti=$(ms "${t[$k]}") tv=$(ms "${t[$((k + 1))]}") rv=$(r2 "${t[$((k + 1))]}" "$tk")
    si=$(size "$x-im.png") sv=$(size "$x-vips.png") ri=$(r2 "$(size "$x-kro.png")" "$si")
  fi
  echo "| $x | $(ms "$tk") | $tb | $rt | $ti | $tv | $rv | $(size "$x-kro.png") | $sb | $rb | $si | $sv | $ri | $l |" >>"$out"
done

if [ -n "$CODERS$CUTS" ]; then
  say "building the forced-coder copy in $WORK/forced-src"
  src=$WORK/forced-src
  rm -rf "$src" && mkdir -p "$src"
  tar -C "$ROOT" --exclude='./build*' --exclude=./.git -cf - . | tar -x -C "$src"
  "$PY" - "$src/kro/png/kro_png_deflate.cpp" <<'PYEOF'
import sys
p = sys.argv[1]
s = open(p).read()
a = "    chooseTruecolour(im, lay, rows.widest, rows.passes, rows.total, threads, &choice);\n"
assert s.count(a) == 1, "the choice moved: update the override"
s = s.replace(a, a + """    if (const char *f = getenv("KRO_CODER_FORCE")) {
      if (f[0] == 'l') choice.coder = Coder::kLiteral;
      if (f[0] == 'z') choice.coder = Coder::kLz;
      if (f[0] == 'd') choice.coder = Coder::kLibdeflate, choice.level = atoi(f + 1);
    }
""")
open(p, "w").write(s)
PYEOF
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$src/build" -j4 --target unchunk cutout >/dev/null
  F=$src/build/unchunk
fi
if [ -n "$CODERS" ]; then
  {
    echo
    echo "Coders on the same filtered rows, KRO_THREADS=1 (hyperfine medians of $RUNS runs, the five in one hyperfine call)"
    echo
    echo "| in | coder | unchunk ms | / chosen | bytes | / chosen | load |"
    echo "|---|---|---|---|---|---|---|"
  } >>"$out"
  for x in $CODERS; do
    say "coders on $x"
    l=$(load)
    hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$x-coders.json" \
      "env KRO_THREADS=1 $F $x.kro2 $x-chosen.png" \
      "env KRO_THREADS=1 KRO_CODER_FORCE=z $F $x.kro2 $x-z.png" \
      "env KRO_THREADS=1 KRO_CODER_FORCE=d3 $F $x.kro2 $x-d3.png" \
      "env KRO_THREADS=1 KRO_CODER_FORCE=d4 $F $x.kro2 $x-d4.png" \
      "env KRO_THREADS=1 KRO_CODER_FORCE=d6 $F $x.kro2 $x-d6.png" >&2
    t=($(medians "$x-coders.json"))
    i=0
    for c in chosen z d3 d4 d6; do
      echo "| $x | $c | $(ms "${t[$i]}") | $(r2 "${t[$i]}" "${t[0]}") | $(size "$x-$c.png") | $(r2 "$(size "$x-$c.png")" "$(size "$x-chosen.png")") | $l |" >>"$out"
      i=$((i + 1))
    done
    env KRO_THREADS=1 "$BIN/unchunk" "$x.kro2" "$x-built.png"
    cmp -s "$x-chosen.png" "$x-built.png" || echo "CHOSEN DIFFERS FROM THE BUILD'S: $x" >&2
  done
fi

if [ -n "$CUTS" ]; then
  FC=$WORK/forced-src/build/cutout
  {
    echo
    echo "512x512 cuts at (1000, 1500), KRO_THREADS=1 (hyperfine medians of $((RUNS * 2)) runs, one call per input)"
    echo
    echo "| in | coder | cutout ms | bytes | / chosen | load |"
    echo "|---|---|---|---|---|---|"
  } >>"$out"
  for x in $CUTS; do
    [ "$x" != big ] || [ -f big.kro2 ] || "$BIN/kro_make_image" photo 16384 16384 big.kro2 64 2
    say "cuts of $x"
    l=$(load)
    names=(chosen l z d1 d4 d6)
    cmds=("env KRO_THREADS=1 $FC $x.kro2 $x-cut-chosen.png 1000 1500 512 512")
    for c in "${names[@]:1}"; do cmds+=("env KRO_THREADS=1 KRO_CODER_FORCE=$c $FC $x.kro2 $x-cut-$c.png 1000 1500 512 512"); done
    if [ -n "$BASE" ]; then
      names+=(before)
      cmds+=("env KRO_THREADS=1 ${BASE%/unchunk}/cutout $x.kro2 $x-cut-before.png 1000 1500 512 512")
    fi
    hyperfine -N --warmup 2 --runs $((RUNS * 2)) --export-json "$x-cut.json" "${cmds[@]}" >&2
    t=($(medians "$x-cut.json"))
    for i in "${!names[@]}"; do
      c=${names[$i]}
      echo "| $x | $c | $(ms "${t[$i]}") | $(size "$x-cut-$c.png") | $(r2 "$(size "$x-cut-$c.png")" "$(size "$x-cut-chosen.png")") | $l |" >>"$out"
    done
  done
fi

if [ -z "${SKIP_BIG:-}" ]; then
  say "cutout 512x512 from 16384x16384 (making the file takes ~15 s)"
  "$BIN/kro_make_image" photo 16384 16384 big.kro2 64 2
  "$BIN/kro_make_image" photo 4096 4096 b4k.kro2 64 2
  l=$(load)
  hyperfine -N --warmup 3 --runs $((RUNS * 4)) --export-json cut.json \
    "$BIN/cutout big.kro2 cut16k.png 1000 1500 512 512" \
    "$BIN/cutout b4k.kro2 cut4k.png 1000 1500 512 512" >&2
  read -r t16 t4 <<<"$(medians cut.json | tr '\n' ' ')"
  m16=$(/usr/bin/time -f %M "$BIN/cutout" big.kro2 cut16k.png 1000 1500 512 512 2>&1 >/dev/null | tail -n1)
  cmp -s cut16k.png cut4k.png && same=yes || same=NO
  {
    echo
    echo "cutout 512x512 at (1000, 1500): 16384² $(ms "$t16") ms, 4096² $(ms "$t4") ms (16384/4096 $(r2 "$t16" "$t4")), peak RSS $((m16 / 1024)) MiB, output $(size cut16k.png) B, same bytes: $same, load $l"
  } >>"$out"
  rm -f big.kro2
fi

if [ -z "${SKIP_THREADS:-}" ]; then
say "threads"
{
  echo
  echo "| KRO_THREADS | unchunk a ms | speed-up | a.png B | enchunk a ms | speed-up | load |"
  echo "|---|---|---|---|---|---|---|"
} >>"$out"
t1u="" t1e=""
for n in 1 2 4 8 15; do
  l=$(load)
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "t$n.json" \
    "env KRO_THREADS=$n $BIN/unchunk a.kro2 a-t$n.png" \
    "env KRO_THREADS=$n $BIN/enchunk a.png a-t$n.kro2 64 2" >&2
  read -r tu te <<<"$(medians "t$n.json" | tr '\n' ' ')"
  [ -n "$t1u" ] || { t1u=$tu; t1e=$te; }
  cmp -s a-t$n.kro2 a-t1.kro2 || echo "KRO2 DIFFERS for $n threads" >&2
  echo "| $n | $(ms "$tu") | $(r2 "$t1u" "$tu") | $(size a-t$n.png) | $(ms "$te") | $(r2 "$t1e" "$te") | $l |" >>"$out"
done
fi
cat "$out"
