// Fuzz target for the KRO2 file handle and the level builder. Invariants:
// any file opens or is refused with a code; a region of any level reads
// to an image of the clipped size or to NULL with a code; when the whole
// picture decodes through the stream decoder, a region of level 0 through
// the handle is exactly its crop, and the levels written for it
// (kroKro2WriteLevels) open again with every level readable and level 0
// the same picture. Nothing crashes, leaks or reads out of bounds.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kro.h"

namespace {

using namespace kro_fuzz;

// The bytes as a file of its own (the handle takes a path); "" when none
// could be made.
std::string fileOf(const void *data, size_t size) {
  char path[] = "/tmp/kro2_file_fuzzer.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!ok) {
    unlink(path);
    return "";
  }
  return path;
}

bool sameCrop(kroImagePtr a, int x, int y, kroImagePtr b) {
  for (int j = 0; j < b->sy; j++)
    for (int i = 0; i < b->sx; i++)
      if (kroImageGetPixel(a, x + i, y + j) != kroImageGetPixel(b, i, j)) return false;
  return true;
}

// Reads regions of every level of f; aborts on a broken promise.
void readLevels(kroKro2Ptr f, const uint8_t *t, kroImagePtr whole) {
  for (int l = 0; l < kroKro2Levels(f); l++) {
    int sx = 0, sy = 0, tc = 0, cs = 0;
    if (!kroKro2LevelInfo(f, l, &sx, &sy, &tc, &cs) || sx < 1 || sy < 1 || cs < 1) abort();
    const int x = t[0] % (sx < 100 ? sx + 1 : 100) - 1, y = t[1] % (sy < 100 ? sy + 1 : 100) - 1;
    const int w = t[2] % 64 + 1, h = t[3] % 64 + 1;
    kroImagePtr part = kroKro2Read(f, l, x, y, w, h);
    const int64_t cx0 = x > 0 ? x : 0, cy0 = y > 0 ? y : 0;
    const int64_t cx1 = int64_t{x} + w < sx ? int64_t{x} + w : sx, cy1 = int64_t{y} + h < sy ? int64_t{y} + h : sy;
    const bool inside = cx0 < cx1 && cy0 < cy1;
    if (part ? !inside || kroLastError() != KRO_OK || part->sx != cx1 - cx0 || part->sy != cy1 - cy0
             : kroLastError() == KRO_OK || (!inside && kroLastError() != KRO_E_ARGUMENT))
      abort();
    if (whole && l == 0 && inside &&
        (!part || !sameCrop(whole, static_cast<int>(cx0), static_cast<int>(cy0), part)))
      abort();
    kroImageDestroy(part);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 24) return 0;
  const std::string path = fileOf(data, size);
  if (path.empty()) return 0;
  const uint32_t width = be32(data + 12), height = be32(data + 16);
  const bool small = uint64_t{width} * height <= kMaxFuzzPixels;
  kroImagePtr whole = nullptr;
  if (small) {
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    whole = in ? kroImageCreateFromKro2(in) : nullptr;
    if (in) fclose(in);
  }
  const uint8_t *t = data + size - 4;
  kroKro2Ptr f = kroKro2Open(path.c_str());
  if (!f && kroLastError() == KRO_OK) abort();
  // What decodes whole opens, unless a level table the stream decoder
  // passes over is damaged.
  const bool noTable = data[9] == 1 || (size >= 36 && data[34] == 0 && data[35] == 1);
  if (whole && noTable && !f) abort();
  if (f) readLevels(f, t, whole);

  if (f && whole) {
    const std::string out = fileOf("", 0);
    FILE *o = out.empty() ? nullptr : fopen(out.c_str(), "wb");
    if (o) {
      const int wrote = kroKro2WriteLevels(f, o);
      if (fclose(o) != 0 || wrote != 0) abort();
      kroKro2Ptr g = kroKro2Open(out.c_str());
      if (!g) abort();
      readLevels(g, t, whole);
      kroKro2Close(g);
      unlink(out.c_str());
    }
  }
  kroKro2Close(f);
  kroImageDestroy(whole);
  unlink(path.c_str());
  return 0;
}
