#!/usr/bin/env bash
# The Python module against its peers (bench/python_bench.py says what is
# measured): makes a 16384x16384 photo as PNG, KRO2 (64-pixel compressed
# chunks, enchunk) and a tiled deflate TIFF (vips, 256-pixel tiles) in DIR,
# then runs the comparison with the build's module.
# Usage: bench/python_bench.sh [BUILD_DIR [DIR [region|dask|all]]]
# (python3-tifffile and libvips-tools: apt-get install --no-install-recommends)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
dir=${2:-/tmp/kro-python-bench}
mkdir -p "$dir"
for t in vips; do command -v $t >/dev/null || { echo "missing $t (libvips-tools)" >&2; exit 1; }; done
[ -f "$dir/big.png" ] || "$build/kro_make_image" photo 16384 16384 "$dir/big.png"
[ -f "$dir/big.kro2" ] || "$build/enchunk" "$dir/big.png" "$dir/big.kro2" 64 2
[ -f "$dir/big.tif" ] ||
  vips tiffsave "$dir/big.png" "$dir/big.tif" --tile --tile-width 256 --tile-height 256 --compression deflate
PYTHONPATH=$build/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/python_bench.py "$dir" "$build" "${3:-all}"
