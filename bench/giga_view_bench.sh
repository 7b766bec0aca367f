#!/usr/bin/env bash
# A picture too big to open whole, looked at: the 65536x65536 flat picture
# of the streaming benchmark (bench/make_flat.py) to KRO2, its levels
# added, served, and the viewer page opened in headless Chromium at the
# whole picture and at one picture pixel a screen pixel. Prints each step's
# time and peak RSS, the server's peak RSS, and where the screenshots are.
#
#   bench/giga_view_bench.sh            # 65536^2
#   SIDE=16384 bench/giga_view_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build), WORK (default
# /tmp/kro-giga, kept between runs), SIDE (default 65536), PORT (18082).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORK=${WORK:-/tmp/kro-giga}
SIDE=${SIDE:-65536}
PORT=${PORT:-18082}
mkdir -p "$WORK"
cd "$WORK"

[ -f "flat$SIDE.png" ] || python3 "$ROOT/bench/make_flat.py" "$SIDE" "flat$SIDE.png"
echo "== flat$SIDE.png ($(du -h "flat$SIDE.png" | cut -f1)), $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
step() {
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s, peak RSS %M KiB" "$@"
}
step enchunk "$BUILD_DIR/enchunk" "flat$SIDE.png" giga.kro2 256 2
step "kro levels" "$BUILD_DIR/kro" levels giga.kro2
"$BUILD_DIR/kro" info giga.kro2
ls -l giga.kro2

"$BUILD_DIR/kro" serve giga.kro2 --port "$PORT" >serve.log 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 1
/usr/bin/python3 - "$PORT" "$WORK" <<'PY'
import sys, time
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
port, work = sys.argv[1:3]
o = Options()
o.binary_location = "/usr/bin/chromium"
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900",
          "--force-device-scale-factor=1", "--user-data-dir=" + work + "/profile"):
    o.add_argument(a)
d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
def settle():
    t0 = time.time()
    while time.time() - t0 < 120:
        if d.execute_script("var v = window.viewer; return v && v.world.getItemCount() > 0 &&"
                            " v.world.getItemAt(0).getFullyLoaded() && !v.world.needsDraw();"):
            time.sleep(0.5)
            return time.time() - t0
        time.sleep(0.1)
    return None
t0 = time.time()
d.get("http://127.0.0.1:%s/view/giga" % port)
print("whole picture drawn in %.2f s" % (settle() or -1))
d.save_screenshot(work + "/giga-whole.png")
d.execute_script("var v = window.viewer, t = v.world.getItemAt(0);"
                 "v.viewport.zoomTo(t.imageToViewportZoom(1.0), null, true);"
                 "v.viewport.panTo(t.imageToViewportCoordinates(512, 4096), true);")
print("one pixel a pixel at (512, 4096), a corner of the red band, drawn in %.2f s" % (settle() or -1))
d.save_screenshot(work + "/giga-zoomed.png")
d.quit()
PY
awk '/VmHWM/ {printf "kro serve peak RSS: %.1f MiB\n", $2 / 1024}' /proc/$pid/status
echo "screenshots: $WORK/giga-whole.png $WORK/giga-zoomed.png"
