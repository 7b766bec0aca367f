#!/usr/bin/env bash
# annotate against its peers on a 4096x4096 photo-like JPEG with 20 lines
# of text, side by side in one run: annotate, ImageMagick -annotate, a
# Pillow script, and the bare djpeg | cjpeg pipeline (decode and encode,
# no text). Every program single-threaded, output at quality 95 without
# chroma subsampling, the same font (DejaVu Sans) at the same pixel size.
# Prints wall time (hyperfine median), CPU time and peak RSS, and ratios.
#
#   bench/annotate_bench.sh            # RUNS=5 timed runs per command
#
# Then much text: 2000 lines on a 2048x2048 JPEG against the empty script,
# and with BASE_BUILD_DIR (a build of another revision, e.g. main's) that
# revision's annotate in the same interleaved rounds, all pinned to CPU.
#
# Environment: BUILD_DIR (default <repo>/build-bench), WORK (default
# /tmp/kro-annotate-bench), RUNS, CPU (the CPU for the pinned runs, default 0),
# BASE_BUILD_DIR (unset: no base).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-annotate-bench}
RUNS=${RUNS:-5}
CPU=${CPU:-0}
MAGICK=/usr/bin/convert
TIME=/usr/bin/time
# Debian's python3, the one python3-pil belongs to.
PY=/usr/bin/python3
FONT_DIR=/usr/share/fonts/truetype/dejavu
FONT=$FONT_DIR/DejaVuSans.ttf
# 24 points at annotate's 96 dpi are 32 pixels: the peers get 32 pixels.
POINTS=24
PIXELS=32
LINES=20

say() { printf '\n== %s\n' "$*" >&2; }

for tool in "$MAGICK" "$TIME" /usr/bin/djpeg /usr/bin/cjpeg /usr/bin/hyperfine; do
  [ -x "$tool" ] || { echo "annotate_bench: $tool is missing" >&2; exit 1; }
done
"$PY" -c 'import PIL' 2>/dev/null || { echo "annotate_bench: python3-pil is missing" >&2; exit 1; }
[ -f "$FONT" ] || { echo "annotate_bench: $FONT is missing (fonts-dejavu-core)" >&2; exit 1; }

say "building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF \
  -DKRO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j4 --target annotate kro_make_image >/dev/null

mkdir -p "$WORK"
cd "$WORK"
say "making inputs in $WORK"
"$BUILD_DIR/kro_make_image" photo 4096 4096 in.jpg 95
: >lines.txt
for i in $(seq 1 $LINES); do
  echo "Line $i: The quick brown fox jumps over the lazy dog, 0123456789 AVAWAY" >>lines.txt
done
# annotate moves down by each line's measured box; the peers by a fixed
# step of the same size.
{
  echo "font DejaVuSans"
  echo "size $POINTS"
  echo "move 40 60"
  sed 's/^/text /' lines.txt
} >script.txt
STEP=$((PIXELS * 5 / 4))
magick_args=(in.jpg -font "$FONT" -pointsize "$PIXELS" -fill black)
y=60
while IFS= read -r line; do
  magick_args+=(-annotate "+40+$y" "$line")
  y=$((y + STEP))
done <lines.txt
magick_args+=(-sampling-factor 1x1 -quality 95 out-magick.jpg)
printf '%q ' "$MAGICK" "${magick_args[@]}" >magick.sh

cmd_annotate="KROFONTPATH=$FONT_DIR $BUILD_DIR/annotate in.jpg out-annotate.jpg < script.txt"
cmd_magick="MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 sh magick.sh"
cmd_pillow="$PY $ROOT/bench/annotate_pillow.py in.jpg out-pillow.jpg $FONT $PIXELS 40 60 $STEP lines.txt"
cmd_bare="djpeg in.jpg | cjpeg -quality 95 -sample 1x1 > out-bare.jpg"
names=(annotate magick pillow bare)
cmds=("$cmd_annotate" "$cmd_magick" "$cmd_pillow" "$cmd_bare")

medians() { "$PY" -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }
# user + system seconds and peak RSS (KiB) of the largest process: the
# median CPU time and the largest peak of RUNS runs.
cpu_and_peak() {
  local cpu=() peak=0
  for _ in $(seq 1 "$RUNS"); do
    read -r u s m < <($TIME -f '%U %S %M' sh -c "$1" 2>&1 >/dev/null | tail -n 1)
    cpu+=("$("$PY" -c "print($u + $s)")")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${cpu[@]}" | sort -g | sed -n "$(((RUNS + 1) / 2))p")" "$peak"
}

say "timing, free to use several CPUs (the pipeline runs its two halves at once)"
hyperfine --warmup 1 --runs "$RUNS" --export-json free.json --style none "${cmds[@]}" >/dev/null
say "timing, every command pinned to CPU $CPU"
pinned_cmds=()
for c in "${cmds[@]}"; do pinned_cmds+=("taskset -c $CPU sh -c '$c'"); done
hyperfine --warmup 1 --runs "$RUNS" --export-json pinned.json --style none "${pinned_cmds[@]}" >/dev/null
mapfile -t free < <(medians free.json)
mapfile -t pinned < <(medians pinned.json)

say "CPU time and peak memory"
cpu=() peak=()
for c in "${cmds[@]}"; do
  read -r t m < <(cpu_and_peak "$c")
  cpu+=("$t")
  peak+=("$m")
done

{
  echo
  echo "annotate benchmark: 4096x4096 photo JPEG, $LINES lines at $POINTS pt ($PIXELS px), q95 4:4:4"
  printf '%-9s %10s %10s %10s %10s\n' command "wall s" "pinned s" "cpu s" "peak MiB"
  for i in "${!names[@]}"; do
    printf '%-9s %10.3f %10.3f %10.3f %10.1f\n' "${names[$i]}" "${free[$i]}" "${pinned[$i]}" \
      "${cpu[$i]}" "$("$PY" -c "print(${peak[$i]} / 1024)")"
  done
  echo
  ratio() { "$PY" -c "print(f'{$1 / $2:.2f}')"; }
  echo "annotate / bare, wall:        $(ratio "${free[0]}" "${free[3]}")   (goal <= 1.2)"
  echo "annotate / bare, pinned wall: $(ratio "${pinned[0]}" "${pinned[3]}")"
  echo "annotate / bare, cpu:         $(ratio "${cpu[0]}" "${cpu[3]}")"
  echo "ImageMagick / annotate, wall: $(ratio "${free[1]}" "${free[0]}")   (goal > 1)"
  echo "Pillow / annotate, wall:      $(ratio "${free[2]}" "${free[0]}")   (goal > 1)"
  echo "ImageMagick / annotate, peak: $(ratio "${peak[1]}" "${peak[0]}")"
  echo "Pillow / annotate, peak:      $(ratio "${peak[2]}" "${peak[0]}")"
  echo "annotate peak / decoded image (64 MiB): $(ratio "${peak[0]}" 65536)"
  echo
  echo "commands (in $WORK):"
  for i in "${!names[@]}"; do echo "  ${names[$i]}: ${cmds[$i]}"; done
} | tee annotate-results.txt

# Much text: 2000 lines at 24 points, back at the top every 50 lines, so
# all of it lands on the picture (each pixel under text some 13 times).
"$BUILD_DIR/kro_make_image" photo 2048 2048 in2k.jpg 95
{
  echo "font DejaVuSans"
  echo "size $POINTS"
  for i in $(seq 0 1999); do
    [ $((i % 50)) -eq 0 ] && echo "move $((i / 50 % 3 * 300)) 30"
    echo "text Line $i: The quick brown fox jumps over the lazy dog, 0123456789 AVAWAY"
  done
} >script2000.txt
: >empty.txt
much_names=(text2000 empty)
much=("KROFONTPATH=$FONT_DIR $BUILD_DIR/annotate in2k.jpg out2000.jpg < script2000.txt"
  "KROFONTPATH=$FONT_DIR $BUILD_DIR/annotate in2k.jpg out-empty.jpg < empty.txt")
if [ -n "${BASE_BUILD_DIR:-}" ]; then
  much_names+=(base-text2000 base-empty)
  much+=("KROFONTPATH=$FONT_DIR $BASE_BUILD_DIR/annotate in2k.jpg base2000.jpg < script2000.txt"
    "KROFONTPATH=$FONT_DIR $BASE_BUILD_DIR/annotate in2k.jpg base-empty.jpg < empty.txt")
fi
say "timing much text (2048x2048, 2000 lines), $((RUNS * 5)) interleaved rounds pinned to CPU $CPU"
# Rounds that run every command once, so load that drifts hits all alike;
# the median wall time and the median CPU time (user + system) of each.
mapfile -t mt < <("$PY" - "$((RUNS * 5))" "$CPU" "${much[@]}" <<'PY'
import os, resource, statistics, subprocess, sys, time
rounds, cpu, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
wall = [[] for _ in cmds]
used = [[] for _ in cmds]
for r in range(rounds + 1):  # the first round warms up
    for i, c in enumerate(cmds):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpu, "sh", "-c", c], check=True)
        end = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r:
            wall[i].append(end - start)
            used[i].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
for w, u in zip(wall, used):
    print(statistics.median(w), statistics.median(u))
PY
)
{
  echo
  echo "much text: 2048x2048 photo JPEG, 2000 lines at $POINTS pt, median of interleaved rounds"
  printf '%-14s %8s %8s\n' command "wall s" "cpu s"
  for i in "${!much_names[@]}"; do
    read -r w u <<<"${mt[$i]}"
    printf '%-14s %8.3f %8.3f\n' "${much_names[$i]}" "$w" "$u"
  done
  ratio() { "$PY" -c "print(f'{$1 / $2:.2f}')"; }
  read -r w0 u0 <<<"${mt[0]}"
  read -r w1 u1 <<<"${mt[1]}"
  echo "text2000 / empty, wall:       $(ratio "$w0" "$w1")   (goal <= 1.5)"
  echo "text2000 / empty, cpu:        $(ratio "$u0" "$u1")"
  if [ -n "${BASE_BUILD_DIR:-}" ]; then
    read -r w2 u2 <<<"${mt[2]}"
    read -r w3 u3 <<<"${mt[3]}"
    cmp -s out2000.jpg base2000.jpg && echo "output: identical to the base's" || echo "output: DIFFERS from the base's"
    echo "base text2000 / base empty:   $(ratio "$w2" "$w3") wall, $(ratio "$u2" "$u3") cpu"
    echo "text cost / base text cost:   $(ratio "($w0 - $w1)" "($w2 - $w3)") wall, $(ratio "($u0 - $u1)" "($u2 - $u3)") cpu   (goal <= 0.33)"
  fi
} | tee -a annotate-results.txt
