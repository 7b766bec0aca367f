#!/usr/bin/env python3
"""The viewer page in a real browser: headless Chromium opens /view/NAME of
a served picture, waits until OpenSeadragon has drawn every tile, and each
screenshot (the whole picture, then a corner at one screen pixel per
picture pixel) is compared with the picture reduced to that view.

Usage: viewer_test.py KRO MAKE_IMAGE ENCHUNK OUT_DIR (the built programs;
the picture, its KRO2 with levels and the screenshots go to OUT_DIR).
Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import io
import os
import shutil
import subprocess
import sys
import time

try:
    from PIL import Image
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
except ImportError as e:
    print("skipped: %s" % e)
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("skipped: chromium or chromedriver is not installed")
    sys.exit(77)

kro, make_image, enchunk, out_dir = sys.argv[1:5]
os.makedirs(out_dir, exist_ok=True)
png, kro2 = os.path.join(out_dir, "view.png"), os.path.join(out_dir, "view.kro2")
subprocess.run([make_image, "photo", "2048", "1536", png], check=True)
subprocess.run([enchunk, png, kro2, "64", "2"], check=True)
subprocess.run([kro, "levels", kro2], check=True)
name = "view"
picture = Image.open(png).convert("RGB")
W, H = picture.size
failures = []


def mean_difference(a, b):
    """Mean absolute difference per channel, 0 .. 255."""
    a, b = a.convert("RGB"), b.convert("RGB")
    total = 0
    for pa, pb in zip(a.getdata(), b.getdata()):
        total += abs(pa[0] - pb[0]) + abs(pa[1] - pb[1]) + abs(pa[2] - pb[2])
    return total / (3 * a.size[0] * a.size[1])


server = subprocess.Popen([kro, "serve", kro2, "--port", "0"], stdout=subprocess.PIPE, text=True)
try:
    line = server.stdout.readline()
    if not line.startswith("Serving "):
        sys.exit("server did not start: %r" % line)
    base = line.split(" at ")[1].strip().rstrip("/")

    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=900,700",
                "--force-device-scale-factor=1", "--disable-dev-shm-usage",
                "--user-data-dir=" + os.path.join(out_dir, "chromium-profile")):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(30)
    try:
        driver.get(base + "/view/" + name)

        def settle(what):
            """Waits (30 s at most) until the viewer has drawn every tile."""
            deadline = time.time() + 30
            while time.time() < deadline:
                done = driver.execute_script(
                    "var v = window.viewer; if (!v || v.world.getItemCount() == 0) return false;"
                    "return v.world.getItemAt(0).getFullyLoaded() && !v.world.needsDraw();")
                if done:
                    time.sleep(0.5)  # the last draw after the last tile
                    return
                time.sleep(0.2)
            failures.append("%s: tiles did not all load in 30 s" % what)

        def view(what, tolerance):
            """Screenshot; compares the picture's part on screen with the
            picture itself reduced to the same size."""
            settle(what)
            shot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
            shot.save(os.path.join(out_dir, "viewer-%s.png" % what))
            # Where the picture lies on the page, and which part of it shows.
            r = driver.execute_script(
                "var v = window.viewer, t = v.world.getItemAt(0);"
                "var e = v.element.getBoundingClientRect();"
                "var b = t.getBounds(true), vb = v.viewport.getBounds(true);"
                "var sx = Math.max(b.x, vb.x), sy = Math.max(b.y, vb.y);"
                "var ex = Math.min(b.x + b.width, vb.x + vb.width), ey = Math.min(b.y + b.height, vb.y + vb.height);"
                "var tl = v.viewport.viewportToViewerElementCoordinates(new OpenSeadragon.Point(sx, sy));"
                "var br = v.viewport.viewportToViewerElementCoordinates(new OpenSeadragon.Point(ex, ey));"
                "var itl = t.viewportToImageCoordinates(sx, sy), ibr = t.viewportToImageCoordinates(ex, ey);"
                "return [e.left + tl.x, e.top + tl.y, e.left + br.x, e.top + br.y, itl.x, itl.y, ibr.x, ibr.y];")
            sx0, sy0, sx1, sy1 = (int(round(v)) for v in r[:4])
            # A pixel in from each side, where the canvas blends with the page.
            sx0, sy0, sx1, sy1 = sx0 + 1, sy0 + 1, sx1 - 1, sy1 - 1
            ix0, iy0, ix1, iy1 = r[4:]
            scale_x = (ix1 - ix0) / (r[2] - r[0])
            scale_y = (iy1 - iy0) / (r[3] - r[1])
            box = (ix0 + (sx0 - r[0]) * scale_x, iy0 + (sy0 - r[1]) * scale_y,
                   ix0 + (sx1 - r[0]) * scale_x, iy0 + (sy1 - r[1]) * scale_y)
            seen = shot.crop((sx0, sy0, sx1, sy1))
            expected = picture.resize(seen.size, Image.BOX, box=box)
            diff = mean_difference(seen, expected)
            print("%s: %dx%d on screen from picture box %s: mean difference %.2f" %
                  (what, seen.size[0], seen.size[1], tuple(round(v) for v in box), diff))
            if seen.size[0] < 100 or seen.size[1] < 100:
                failures.append("%s: only %dx%d of the picture on screen" % (what, seen.size[0], seen.size[1]))
            if diff > tolerance:
                failures.append("%s: mean difference %.2f over %.1f" % (what, diff, tolerance))

        # The whole picture, fitted to the window (a reduced level).
        view("whole", 6.0)
        # One picture pixel per screen pixel, around (700, 500): level 0.
        driver.execute_script(
            "var v = window.viewer, t = v.world.getItemAt(0);"
            "v.viewport.zoomTo(t.imageToViewportZoom(1.0), null, true);"
            "v.viewport.panTo(t.imageToViewportCoordinates(700, 500), true);")
        view("zoomed", 6.0)
    finally:
        driver.quit()
        shutil.rmtree(os.path.join(out_dir, "chromium-profile"), ignore_errors=True)
finally:
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()

if failures:
    for f in failures:
        print("FAILED: " + f)
    sys.exit(1)
print("viewer: 2 views match the picture")
