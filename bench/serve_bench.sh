#!/usr/bin/env bash
# Tile serving: `kro serve` against iipimage-server (IIPImage's iipsrv
# behind lighttpd's FastCGI, as it is deployed) on the same picture, both
# over loopback, with wrk at the same concurrency, one after the other.
#
#   bench/serve_bench.sh               # 16384x16384 photo
#   SIDE=8192 bench/serve_bench.sh     # a quicker run
#
# Environment: BUILD_DIR (default <repo>/build), WORK (default
# /tmp/kro-serve, kept between runs), SIDE (default 16384), THREADS (our
# pool and iipsrv's process count, default the CPUs), CONNECTIONS (wrk's,
# default 64), SECONDS_EACH (default 20), PORT_KRO / PORT_IIP (18080 / 18081).
#
# The same tile list for both: every 512x512 tile of every scale factor
# that leaves at least one tile, as OpenSeadragon asks for them
# (x,y,w,h/512,/0/default.jpg), in a fixed shuffled order. Both encode
# JPEG at quality 85. Printed: wrk's requests per second, latency
# percentiles and errors, and each server's peak RSS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORK=${WORK:-/tmp/kro-serve}
SIDE=${SIDE:-16384}
THREADS=${THREADS:-$(nproc)}
CONNECTIONS=${CONNECTIONS:-64}
SECONDS_EACH=${SECONDS_EACH:-20}
PORT_KRO=${PORT_KRO:-18080}
PORT_IIP=${PORT_IIP:-18081}
IIPSRV=/usr/lib/iipimage-server/iipsrv.fcgi
for p in "$BUILD_DIR/kro" "$BUILD_DIR/enchunk" "$BUILD_DIR/kro_make_image" "$IIPSRV"; do
  [ -x "$p" ] || { echo "missing $p (build first; apt-get install iipimage-server)" >&2; exit 1; }
done
for c in wrk vips lighttpd; do
  command -v $c >/dev/null || { echo "missing $c (apt-get install wrk libvips-tools lighttpd)" >&2; exit 1; }
done
mkdir -p "$WORK"
cd "$WORK"

if [ ! -s photo.png ] || [ "$(cat side 2>/dev/null)" != "$SIDE" ]; then
  "$BUILD_DIR/kro_make_image" photo "$SIDE" "$SIDE" photo.png
  rm -f photo.kro2 photo.tif
  echo "$SIDE" >side
fi
[ -s photo.kro2 ] || { "$BUILD_DIR/enchunk" photo.png photo.kro2 256 2 && "$BUILD_DIR/kro" levels photo.kro2; }
[ -s photo.tif ] || vips tiffsave photo.png photo.tif --tile --tile-width 256 --tile-height 256 --pyramid \
  --compression deflate --bigtiff

# The tile paths (below the identifier), the same for both servers.
python3 - "$SIDE" >tiles.txt <<'PY'
import random, sys
side = int(sys.argv[1]); paths = []
s = 1
while True:
    span = 512 * s
    for y in range(0, side, span):
        for x in range(0, side, span):
            w, h = min(span, side - x), min(span, side - y)
            paths.append(f"{x},{y},{w},{h}/{-(-w // s)},/0/default.jpg")
    if span >= side:
        break
    s *= 2
random.Random(1).shuffle(paths)
print("\n".join(paths))
PY
echo "$(wc -l <tiles.txt) tiles, side $SIDE, $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each"

cat >wrk.lua <<'LUA'
-- Each connection walks the tile list from its own offset.
local paths = {}
for line in io.lines("tiles.txt") do paths[#paths + 1] = line end
local counter = 0
function setup(thread)
  thread:set("offset", counter * 7919)
  counter = counter + 1
end
local i = 0
function request()
  i = i + 1
  local p = paths[(offset + i) % #paths + 1]
  return wrk.format("GET", prefix .. p)
end
LUA

peak() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status" 2>/dev/null; }
run_wrk() {  # label prefix port
  sed -i "1a prefix = \"$2\"" wrk.lua
  # One warm-up pass so both start with the file in the page cache.
  wrk -t4 -c"$CONNECTIONS" -d3s -s wrk.lua "http://127.0.0.1:$3" >/dev/null
  echo "== $1"
  wrk -t4 -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency -s wrk.lua "http://127.0.0.1:$3" |
    grep -E "Latency|50%|90%|99%|Requests/sec|Non-2xx|Socket errors|requests in"
  sed -i '2d' wrk.lua
}

# kro serve, without its tile cache (every tile decoded and encoded, as
# iipsrv does apart from its cache of decoded tiles) and with it.
for cache in 0 "${CACHE:-64}"; do
  KRO_THREADS=1 "$BUILD_DIR/kro" serve photo.kro2 --port "$PORT_KRO" --threads "$THREADS" --cache "$cache" \
    >kro-serve.log 2>&1 &
  kro_pid=$!
  trap 'kill $kro_pid 2>/dev/null || true; [ -n "${iip_pid:-}" ] && kill $iip_pid 2>/dev/null || true' EXIT
  sleep 1
  curl -fsS "http://127.0.0.1:$PORT_KRO/iiif/photo/info.json" >/dev/null
  run_wrk "kro serve ($THREADS threads, tile cache $cache MiB)" "/iiif/photo/" "$PORT_KRO"
  echo "kro serve peak RSS: $(peak $kro_pid)"
  kill $kro_pid
  wait $kro_pid 2>/dev/null || true
done

# iipsrv: THREADS FastCGI processes behind lighttpd, JPEG quality 85.
cat >lighttpd.conf <<CONF
server.document-root = "$WORK"
server.port = $PORT_IIP
server.bind = "127.0.0.1"
server.modules = ("mod_fastcgi")
server.errorlog = "$WORK/lighttpd.err"
server.max-connections = 1024
fastcgi.server = ("/iipsrv" => ((
  "bin-path" => "$IIPSRV",
  "socket" => "$WORK/iipsrv.sock",
  "check-local" => "disable",
  "max-procs" => $THREADS,
  "bin-environment" => ("JPEG_QUALITY" => "85", "MAX_IMAGE_CACHE_SIZE" => "64", "VERBOSITY" => "0",
                        "FILESYSTEM_PREFIX" => "$WORK/", "MAX_CVT" => "16384")
)))
CONF
lighttpd -D -f lighttpd.conf &
iip_pid=$!
sleep 2
curl -fsS "http://127.0.0.1:$PORT_IIP/iipsrv?IIIF=photo.tif/info.json" >/dev/null
run_wrk "iipsrv ($THREADS processes behind lighttpd)" "/iipsrv?IIIF=photo.tif/" "$PORT_IIP"
total=0
for p in $(pgrep -f "$IIPSRV"); do
  kb=$(awk '/VmHWM/ {print $2}' /proc/$p/status 2>/dev/null || echo 0)
  total=$((total + kb))
done
echo "iipsrv peak RSS (sum of its processes): $((total / 1024)) MiB"
