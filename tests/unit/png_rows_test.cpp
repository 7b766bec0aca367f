// The PNG row reader: the same pixels and palette as kroImageCreateFromPng
// for every file and every batch of rows, the same refusals, and images
// past KRO_MAX_PIXELS read row by row.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kro_internal.h"
#include "kro_png_rows.h"
#include "png_bytes.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kro::detail::PngRowReader;

namespace {

const std::string kData = std::string(KRO_TEST_DATA) + "/";

using Bytes = std::vector<unsigned char>;

// What the row reader gave for a file. Stops at the first refusal.
struct RowRead {
  bool opened = false, rows = false, finished = false;
  int sx = 0, sy = 0;
  bool trueColor = false, interlaced = false;
  std::vector<int> px;  // packed colours, or palette indexes
  kroImageStruct pal{};
  long endPos = -1;     // the stream's position after finish()
  int code = KRO_OK;    // the error code the reader recorded
};

// Reads rows `batch` at a time (0: all in one call) from f; keeps the
// pixels of images up to 2^24 pixels.
RowRead readFrom(FILE *f, int batch) {
  RowRead r;
  PngRowReader rd;
  if (!(r.opened = rd.open(f))) return r;
  r.sx = rd.width();
  r.sy = rd.height();
  r.trueColor = rd.isTrueColor();
  r.interlaced = rd.interlaced();
  const size_t sx = static_cast<size_t>(r.sx);
  const bool keep = sx * static_cast<size_t>(r.sy) <= (size_t{1} << 24);
  const int per = batch > 0 ? batch : r.sy;
  std::vector<int> ints;
  std::vector<unsigned char> bytes;
  for (int y = 0; y < r.sy;) {
    const int n = std::min(per, r.sy - y);
    const size_t count = static_cast<size_t>(n) * sx;
    if (r.trueColor) {
      ints.assign(count + 1, 0x5EEEEEEE);  // one guard pixel
      if (!rd.readRows(ints.data(), n)) return r;
      EXPECT_EQ(ints.back(), 0x5EEEEEEE) << "wrote past its rows";
      if (keep) r.px.insert(r.px.end(), ints.begin(), ints.end() - 1);
    } else {
      bytes.assign(count + 1, 0xEE);
      if (!rd.readRows(bytes.data(), n)) return r;
      EXPECT_EQ(bytes.back(), 0xEE) << "wrote past its rows";
      if (keep) r.px.insert(r.px.end(), bytes.begin(), bytes.end() - 1);
    }
    y += n;
  }
  r.rows = true;
  r.finished = rd.finish();
  r.endPos = std::ftell(f);
  rd.palette(&r.pal);
  return r;
}

RowRead readBytes(const Bytes &png, int batch) {
  FILE *f = tmpfile();
  if (!png.empty()) fwrite(png.data(), 1, png.size(), f);
  rewind(f);
  kro::detail::takeError();
  RowRead r = readFrom(f, batch);
  r.code = kro::detail::lastError();
  fclose(f);
  return r;
}

bool refused(const RowRead &r) { return !r.finished; }

// The row reader's result against the whole-image decoder's image.
::testing::AssertionResult sameAsWhole(const RowRead &r, kroImagePtr im) {
  if (!r.finished) return ::testing::AssertionFailure() << "row reader refused it";
  if (r.sx != im->sx || r.sy != im->sy) return ::testing::AssertionFailure() << "size differs";
  if (r.trueColor != (im->trueColor != 0)) return ::testing::AssertionFailure() << "type differs";
  if (r.interlaced != (im->interlace != 0)) return ::testing::AssertionFailure() << "interlace differs";
  const size_t n = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy);
  for (size_t i = 0; i < n; i++) {
    const int want = kroImageGetPixel(im, static_cast<int>(i % static_cast<size_t>(im->sx)), static_cast<int>(i / static_cast<size_t>(im->sx)));
    if (r.px[i] != want)
      return ::testing::AssertionFailure() << "pixel " << i % im->sx << ", " << i / im->sx << ": " << std::hex
                                           << r.px[i] << " against " << want;
  }
  if (!im->trueColor) {
    if (r.pal.colorsTotal != im->colorsTotal || r.pal.transparent != im->transparent)
      return ::testing::AssertionFailure() << "colorsTotal " << r.pal.colorsTotal << " against "
                                           << im->colorsTotal << ", transparent " << r.pal.transparent
                                           << " against " << im->transparent;
    for (int i = 0; i < im->colorsTotal; i++)
      if (r.pal.red[i] != im->red[i] || r.pal.green[i] != im->green[i] || r.pal.blue[i] != im->blue[i] ||
          r.pal.alpha[i] != im->alpha[i])
        return ::testing::AssertionFailure() << "palette entry " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

kt::Image decodeWhole(const Bytes &png) { return kt::decode(png, kroImageCreateFromPng); }

// ---- PNG files made in code ---------------------------------------------

using kt::addChunk;
using kt::put32;

Bytes zlibOf(const Bytes &raw, int level = 9) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
  z.resize(n);
  return z;
}

struct Chunk {
  const char *type;
  Bytes data;
};

// A PNG of the given zlib stream, cut into IDAT chunks of `idatBytes`;
// `extra` chunks go between IHDR and IDAT.
Bytes craftPng(uint32_t w, uint32_t h, int depth, int colorType, bool interlaced, const Bytes &z,
               const std::vector<Chunk> &extra = {}, size_t idatBytes = 1 << 20) {
  Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colorType), 0, 0,
                           static_cast<unsigned char>(interlaced ? 1 : 0)});
  addChunk(png, "IHDR", ihdr);
  for (const Chunk &c : extra) addChunk(png, c.type, c.data);
  for (size_t at = 0; at < z.size(); at += idatBytes)
    addChunk(png, "IDAT", Bytes(z.begin() + static_cast<long>(at),
                                z.begin() + static_cast<long>(std::min(z.size(), at + idatBytes))));
  addChunk(png, "IEND", {});
  return png;
}

Bytes encodeWith(const kt::Image &im) {
  return kt::encode([&](FILE *f) { kroImagePng(im.get(), f); });
}

std::vector<std::string> pngsIn(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kBatches[] = {1, 2, 5, 16, 0};

}  // namespace

// ---- Same pixels as the whole-image decoder ------------------------------

class PngRowsSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(PngRowsSuite, GivesTheWholeImageDecodersPixelsInEveryBatch) {
  const Bytes png = kt::readFile(kData + "pngsuite/" + GetParam());
  kt::Image whole = decodeWhole(png);
  ASSERT_TRUE(whole);
  for (int batch : kBatches) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const RowRead r = readBytes(png, batch);
    EXPECT_TRUE(sameAsWhole(r, whole.get()));
    EXPECT_EQ(r.endPos, static_cast<long>(png.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PngRowsSuite, ::testing::ValuesIn(pngsIn(kData + "pngsuite")),
                         [](const auto &info) { return info.param.substr(0, info.param.size() - 4); });

// Our encoder's own files: several IDAT chunks, every layout it picks.
TEST(PngRows, GivesTheWholeImageDecodersPixelsForEncodedImages) {
  const std::vector<std::pair<const char *, std::function<kt::Image()>>> cases = {
      {"rgb", [] { return kt::makeTrueColor(700, 500); }},
      {"rgba", [] { return kt::makeTrueColor(301, 203, true); }},
      {"palette", [] { return kt::makePalette(513, 300, 200); }},
      {"palette4", [] { return kt::makePalette(77, 41, 13); }},
      {"interlacedRgba", [] {
         kt::Image im = kt::makeTrueColor(257, 129, true);
         kroImageInterlace(im.get(), 1);
         return im;
       }},
      {"interlacedPalette", [] {
         kt::Image im = kt::makePalette(99, 37, 5);
         kroImageInterlace(im.get(), 1);
         return im;
       }},
  };
  for (const auto &[label, make] : cases) {
    SCOPED_TRACE(label);
    const Bytes png = encodeWith(make());
    kt::Image whole = decodeWhole(png);
    ASSERT_TRUE(whole);
    for (int batch : {1, 7, 0}) EXPECT_TRUE(sameAsWhole(readBytes(png, batch), whole.get()));
  }
}

// Every filter type on every sample layout, against the whole decoder;
// any other filter byte is refused by both.
TEST(PngRows, EveryFilterOnEveryLayoutAndBadFilterBytes) {
  struct Layout {
    int colorType, depth, channels;
  };
  const Layout layouts[] = {{0, 1, 1}, {0, 4, 1}, {0, 8, 1}, {0, 16, 1}, {2, 8, 3}, {2, 16, 3},
                            {3, 2, 1}, {3, 8, 1}, {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};
  const uint32_t w = 13, h = 6;
  for (const Layout &l : layouts) {
    const size_t rowBytes = (w * l.depth * l.channels + 7) / 8;
    Bytes pal(3 * (1 << std::min(l.depth, 8)));
    for (size_t i = 0; i < pal.size(); i++) pal[i] = static_cast<unsigned char>(i * 37);
    for (int filter = 0; filter <= 6; filter++) {
      SCOPED_TRACE("type " + std::to_string(l.colorType) + " depth " + std::to_string(l.depth) + " filter " +
                   std::to_string(filter));
      Bytes raw;
      for (uint32_t y = 0; y < h; y++) {
        // Filter 5 and 6 only on the last row: the rows before decode.
        raw.push_back(static_cast<unsigned char>(filter <= 4 ? filter : (y == h - 1 ? filter : 0)));
        for (size_t i = 0; i < rowBytes; i++) raw.push_back(static_cast<unsigned char>((i * 73 + y * 151) ^ (i >> 2)));
      }
      std::vector<Chunk> extra;
      if (l.colorType == 3) extra.push_back({"PLTE", pal});
      const Bytes png = craftPng(w, h, l.depth, l.colorType, false, zlibOf(raw), extra);
      kt::Image whole = decodeWhole(png);
      const RowRead r = readBytes(png, 1);
      if (filter <= 4) {
        ASSERT_TRUE(whole);
        EXPECT_TRUE(sameAsWhole(r, whole.get()));
      } else {
        EXPECT_FALSE(whole);
        EXPECT_TRUE(r.opened);
        EXPECT_FALSE(r.rows);
      }
    }
  }
}

// ---- Refusals ---------------------------------------------------------------

// Every picture read as with KRO_THREADS=4 and no size below which the
// reader keeps to one thread (on), or as with KRO_THREADS=1 (off), for a
// scope.
class Overlap {
 public:
  explicit Overlap(bool on) : old_(kro::detail::setPngRowPipelineMinimum(on ? 0 : SIZE_MAX)) {
    kroSetThreads(on ? 4 : 1);
  }
  ~Overlap() {
    kro::detail::setPngRowPipelineMinimum(old_);
    kroSetThreads(-1);
  }
  Overlap(const Overlap &) = delete;
  Overlap &operator=(const Overlap &) = delete;

 private:
  size_t old_;
};

// Each buffer ends against a page that may not be read, so a read past it
// stops the process (ASan does not see into the inflater).
size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
size_t guardedSpan(size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize() + pageSize(); }
void *guardedAllocate(size_t n) {
  const size_t span = guardedSpan(n);
  void *base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  char *guard = static_cast<char *>(base) + span - pageSize();
  if (mprotect(guard, pageSize(), PROT_NONE) != 0) abort();
  return guard - n;
}
void guardedRelease(void *p, size_t n) {
  char *guard = static_cast<char *>(p) + n;
  munmap(guard + pageSize() - guardedSpan(n), guardedSpan(n));
}

// The first IDAT's data cut to `keep` bytes, the chunk still claiming them
// all: the reader's window then ends where the file does, on the bytes
// that follow (`tail`: a CRC and IEND, or none).
Bytes cutInImageData(const Bytes &png, size_t keep, bool tail) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = kro::detail::getU32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      Bytes cut(png.begin(), png.begin() + static_cast<long>(at + 8 + std::min<size_t>(keep, len)));
      if (tail) cut.insert(cut.end(), png.end() - 16, png.end());
      return cut;
    }
    at += 12 + len;
  }
  return png;
}

// Every damaged stream ends the reader's window in a file whose IDAT
// claims more than it holds, and the inflater meets the end there.
TEST(PngRows, ReadsNothingPastItsBuffersOnDamagedData) {
  std::vector<Bytes> inputs;
  for (const std::string &name : pngsIn(kData + "pngsuite")) {
    const Bytes png = kt::readFile(kData + "pngsuite/" + name);
    for (size_t keep = 2; keep < 400; keep += keep < 40 ? 1 : 7)
      for (bool tail : {false, true}) inputs.push_back(cutInImageData(png, keep, tail));
    // The end of the stream overwritten with a chunk's framing.
    for (size_t k = 1; k <= 16; k++) {
      Bytes bad = png;
      if (bad.size() > 12 + k) std::memset(&bad[bad.size() - 12 - k], 0xA5 + static_cast<int>(k), k);
      inputs.push_back(bad);
    }
  }
  for (const std::string &name : pngsIn(kData + "png-rows")) inputs.push_back(kt::readFile(kData + "png-rows/" + name));
  const auto readAllGuarded = [&inputs] {
    kro::detail::PngRowStorage guarded;
    guarded.allocate = guardedAllocate;
    guarded.release = guardedRelease;
    kro::detail::setPngRowStorage(&guarded);
    for (const Bytes &png : inputs)
      for (int batch : {1, 0}) readBytes(png, batch);
    {
      // Through the inflating thread's ring too, whose last slot ends there.
      const Overlap overlap(true);
      for (const Bytes &png : inputs) readBytes(png, 0);
    }
    kro::detail::setPngRowStorage(nullptr);
    std::exit(0);
  };
  EXPECT_EXIT(readAllGuarded(),
      ::testing::ExitedWithCode(0), "");
}

// Damage after the last row's bytes, which libpng only warns about: the
// reader takes these files with the whole decoder's pixels (the one a pipe
// gets).
TEST(PngRows, TakesDamageAfterTheLastRowAsTheWholeDecoder) {
  const std::vector<std::string> names = pngsIn(kData + "png-rows");
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const Bytes png = kt::readFile(kData + "png-rows/" + name);
    const kt::Image whole = kt::decodePipe(png, kroImageCreateFromPng);
    ASSERT_TRUE(whole);
    for (int batch : kBatches) EXPECT_TRUE(sameAsWhole(readBytes(png, batch), whole.get())) << "batch " << batch;
  }
}

TEST(PngRows, RefusesEveryCorruptFileAndEveryBomb) {
  int files = 0;
  for (const char *dir : {"bad/png/", "bombs/"})
    for (const std::string &name : pngsIn(kData + dir)) {
      SCOPED_TRACE(name);
      const Bytes png = kt::readFile(kData + dir + name);
      EXPECT_FALSE(decodeWhole(png));
      for (int batch : {1, 64}) EXPECT_TRUE(refused(readBytes(png, batch)));
      files++;
    }
  EXPECT_GT(files, 10);
}

// Every chunk's CRC is checked and IEND is required, so no cut and no
// changed byte of a valid file passes.
TEST(PngRows, RefusesEveryTruncationAndEveryDamagedByte) {
  for (const char *name : {"basn3p02", "basi6a08", "tp0n2c08"}) {
    SCOPED_TRACE(name);
    const Bytes good = kt::readFile(kData + "pngsuite/" + name + ".png");
    ASSERT_FALSE(refused(readBytes(good, 1)));
    for (size_t n = 0; n < good.size(); n++)
      ASSERT_TRUE(refused(readBytes(Bytes(good.begin(), good.begin() + static_cast<long>(n)), 1)))
          << "cut at " << n;
    for (size_t i = 0; i < good.size(); i++) {
      Bytes bad = good;
      bad[i] ^= 0x5A;
      ASSERT_TRUE(refused(readBytes(bad, 3))) << "byte " << i;
    }
  }
}

// Image data after the last row: up to 16 KiB of it compressed (an
// encoder's flush, padding; 4 MiB of zeros are 4 KiB) pass, a stream that
// inflates far past the rows is refused before it is inflated, as the
// whole decoder refuses it.
TEST(PngRows, SurplusImageDataWithinTheLimitPassesABombIsRefused) {
  struct Case {
    size_t surplus;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{1000, true}, Case{4 << 20, true}, Case{64 << 20, false}}) {
    SCOPED_TRACE(c.surplus);
    Bytes raw = {0, 10, 20, 30, 0, 40, 50, 60};
    raw.resize(raw.size() + c.surplus, 0);
    const Bytes png = craftPng(1, 2, 8, 2, false, zlibOf(raw), {}, 4096);
    EXPECT_EQ(static_cast<bool>(decodeWhole(png)), c.accepted);
    const RowRead r = readBytes(png, 1);
    EXPECT_EQ(r.finished, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.px[1], kroTrueColorAlpha(40, 50, 60, 0));
    }
  }
}

TEST(PngRows, RefusesStreamsThatEndBeforeTheLastRow) {
  Bytes raw(1 + 3 * 4, 9);
  raw[0] = 0;
  // Two rows declared, one given; then one given but the stream cut short.
  const Bytes z = zlibOf(raw);
  for (const Bytes &png : {craftPng(4, 2, 8, 2, false, z), craftPng(4, 1, 8, 2, false, Bytes(z.begin(), z.end() - 6))}) {
    EXPECT_FALSE(decodeWhole(png));
    EXPECT_TRUE(refused(readBytes(png, 1)));
  }
}

// ---- Chunk order and stream damage -------------------------------------

Bytes ihdrOf(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0) {
  Bytes d;
  put32(d, w);
  put32(d, h);
  d.insert(d.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colorType), 0, 0,
                     static_cast<unsigned char>(interlace)});
  return d;
}

Bytes fileOf(const std::vector<Chunk> &chunks) {
  Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  for (const Chunk &c : chunks) addChunk(png, c.type, c.data);
  return png;
}

// The zlib stream with its header bytes replaced (the check bits mended).
Bytes withHeader(Bytes z, unsigned char cmf, unsigned char flg) {
  flg = static_cast<unsigned char>(flg & 0xE0);
  flg = static_cast<unsigned char>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
  z[0] = cmf;
  z[1] = flg;
  return z;
}

// A zlib stream whose matches reach `dist` bytes back, in a window of
// `windowBits`.
Bytes farMatches(const Bytes &raw, int windowBits) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  Bytes z(deflateBound(&s, static_cast<uLong>(raw.size())));
  s.next_in = const_cast<Bytef *>(raw.data());
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = z.data();
  s.avail_out = static_cast<uInt>(z.size());
  deflate(&s, Z_FINISH);
  z.resize(s.total_out);
  deflateEnd(&s);
  return z;
}

struct OrderCase {
  const char *label;
  std::vector<Chunk> chunks;
  bool accepted;
};

// Files that differ from a valid one in the order, count or content of
// their chunks or in their zlib stream, all CRCs right: the row reader
// takes and refuses exactly what the whole decoder does, with its pixels.
TEST(PngRows, ChunkOrderAndStreamDamageAsTheWholeDecoder) {
  const Bytes grey = {0, 1, 2, 3, 4, 0, 5, 6, 7, 8};  // 4x2 grey or palette rows
  const Bytes z = zlibOf(grey);
  const Bytes g8 = ihdrOf(4, 2, 8, 0), p8 = ihdrOf(4, 2, 8, 3), p1 = ihdrOf(4, 2, 1, 3);
  const Bytes rgbRows = {0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12};  // 2x2 RGB
  const Bytes rgb8 = ihdrOf(2, 2, 8, 2), rgba8 = ihdrOf(2, 2, 8, 6);
  const Bytes zRgb = zlibOf(rgbRows);
  Bytes rgbaRows = {0};
  for (int i = 0; i < 8; i++) rgbaRows.push_back(static_cast<unsigned char>(i * 30));
  rgbaRows.push_back(0);
  for (int i = 0; i < 8; i++) rgbaRows.push_back(static_cast<unsigned char>(i * 31));
  const Bytes zRgba = zlibOf(rgbaRows);
  const Bytes plte9(27, 100), plte4 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  const Bytes text = {'k', 0, 'v'};
  Bytes badAdler = z;
  badAdler.back() ^= 1;
  // Data past the rows, then a wrong checksum: libpng lets damage after
  // surplus data pass, and so must the row reader.
  Bytes surplusRows = grey;
  surplusRows.insert(surplusRows.end(), 10, 0xE6);
  Bytes surplusBadAdler = zlibOf(surplusRows);
  surplusBadAdler.back() ^= 1;
  // Two equal rows of 1099 grey pixels: matches 1100 bytes back, or none
  // in a 512-byte window.
  Bytes far;
  for (int i = 0; i < 1100; i++) far.push_back(static_cast<unsigned char>(i * 7 + (i >> 3)));
  const Bytes wideGrey = ihdrOf(1099, 2, 8, 0);
  Bytes wideRows = {0};
  wideRows.insert(wideRows.end(), far.begin(), far.end() - 1);
  wideRows.push_back(0);
  wideRows.insert(wideRows.end(), far.begin(), far.end() - 1);
  const Bytes zFar = farMatches(wideRows, 15);
  const Bytes zNear = farMatches(wideRows, 9);
  const Bytes split1(z.begin(), z.begin() + 5), split2(z.begin() + 5, z.end());
  std::vector<OrderCase> cases = {
      {"Valid", {{"IHDR", g8}, {"IDAT", z}, {"IEND", {}}}, true},
      {"AncillaryBeforeIhdr", {{"tEXt", text}, {"IHDR", g8}, {"IDAT", z}, {"IEND", {}}}, false},
      {"NoIhdr", {{"IDAT", z}, {"IEND", {}}}, false},
      {"TwoIhdr", {{"IHDR", g8}, {"IHDR", g8}, {"IDAT", z}, {"IEND", {}}}, false},
      {"IhdrAfterImage", {{"IHDR", g8}, {"IDAT", z}, {"IHDR", g8}, {"IEND", {}}}, false},
      {"IhdrTooShort", {{"IHDR", Bytes(g8.begin(), g8.end() - 1)}, {"IDAT", z}, {"IEND", {}}}, false},
      {"NoIend", {{"IHDR", g8}, {"IDAT", z}}, false},
      {"IendBeforeImage", {{"IHDR", g8}, {"IEND", {}}, {"IDAT", z}, {"IEND", {}}}, false},
      {"IendWithData", {{"IHDR", g8}, {"IDAT", z}, {"IEND", text}}, true},
      {"UnknownCriticalBefore", {{"IHDR", g8}, {"QXYZ", text}, {"IDAT", z}, {"IEND", {}}}, false},
      {"UnknownCriticalAfter", {{"IHDR", g8}, {"IDAT", z}, {"QXYZ", text}, {"IEND", {}}}, false},
      {"BadChunkName", {{"IHDR", g8}, {"tE1t", text}, {"IDAT", z}, {"IEND", {}}}, false},
      {"AncillaryEverywhere", {{"IHDR", g8}, {"zzZz", text}, {"IDAT", z}, {"tEXt", text}, {"IEND", {}}}, true},
      {"EmptyIdatChunks", {{"IHDR", g8}, {"IDAT", {}}, {"IDAT", split1}, {"IDAT", {}}, {"IDAT", split2}, {"IEND", {}}}, true},
      {"IdatRunBrokenBeforeTheLastRow", {{"IHDR", g8}, {"IDAT", split1}, {"tEXt", text}, {"IDAT", split2}, {"IEND", {}}}, false},
      {"IdatAfterTheStream", {{"IHDR", g8}, {"IDAT", z}, {"tEXt", text}, {"IDAT", z}, {"IEND", {}}}, true},
      {"PaletteWithoutPlte", {{"IHDR", p8}, {"IDAT", z}, {"IEND", {}}}, false},
      {"PaletteEmptyPlte", {{"IHDR", p8}, {"PLTE", {}}, {"IDAT", z}, {"IEND", {}}}, false},
      {"PalettePlteNotTriples", {{"IHDR", p8}, {"PLTE", {1, 2, 3, 4}}, {"IDAT", z}, {"IEND", {}}}, false},
      {"PaletteTwoPlte", {{"IHDR", p8}, {"PLTE", plte9}, {"PLTE", plte9}, {"IDAT", z}, {"IEND", {}}}, false},
      {"PalettePlteAfterImage", {{"IHDR", p8}, {"PLTE", plte9}, {"IDAT", z}, {"PLTE", plte9}, {"IEND", {}}}, false},
      {"PaletteLongerThanDepth", {{"IHDR", p1}, {"PLTE", plte4}, {"IDAT", zlibOf({0, 0x50, 0, 0xA0})}, {"IEND", {}}}, true},
      {"PaletteTrnsBeforePlte", {{"IHDR", p8}, {"tRNS", {0, 0, 0}}, {"PLTE", plte9}, {"IDAT", z}, {"IEND", {}}}, true},
      {"PaletteTrnsLongerThanPlte", {{"IHDR", p8}, {"PLTE", plte9}, {"tRNS", Bytes(10, 0)}, {"IDAT", z}, {"IEND", {}}}, true},
      {"PaletteTwoTrns", {{"IHDR", p8}, {"PLTE", plte9}, {"tRNS", {9, 0}}, {"tRNS", {0}}, {"IDAT", z}, {"IEND", {}}}, true},
      {"PaletteTrnsAfterImage", {{"IHDR", p8}, {"PLTE", plte9}, {"IDAT", z}, {"tRNS", {0}}, {"IEND", {}}}, true},
      {"GreyWithPlte", {{"IHDR", g8}, {"PLTE", plte9}, {"IDAT", z}, {"IEND", {}}}, true},
      {"GreyTwoPlte", {{"IHDR", g8}, {"PLTE", plte9}, {"PLTE", plte9}, {"IDAT", z}, {"IEND", {}}}, false},
      {"GreyTrns", {{"IHDR", g8}, {"tRNS", {0, 3}}, {"IDAT", z}, {"IEND", {}}}, true},
      {"GreyTrnsOutOfRange", {{"IHDR", g8}, {"tRNS", {1, 3}}, {"IDAT", z}, {"IEND", {}}}, true},
      {"GreyTrnsWrongLength", {{"IHDR", g8}, {"tRNS", {0, 3, 0}}, {"IDAT", z}, {"IEND", {}}}, true},
      {"RgbTrns", {{"IHDR", rgb8}, {"tRNS", {0, 7, 0, 8, 0, 9}}, {"IDAT", zRgb}, {"IEND", {}}}, true},
      {"RgbTrnsBeforePlte", {{"IHDR", rgb8}, {"tRNS", {0, 7, 0, 8, 0, 9}}, {"PLTE", plte9}, {"IDAT", zRgb}, {"IEND", {}}}, false},
      {"RgbPlteThenTrns", {{"IHDR", rgb8}, {"PLTE", plte9}, {"tRNS", {0, 7, 0, 8, 0, 9}}, {"IDAT", zRgb}, {"IEND", {}}}, true},
      {"RgbEmptyPlte", {{"IHDR", rgb8}, {"PLTE", {}}, {"IDAT", zRgb}, {"IEND", {}}}, false},
      {"RgbPlteNotTriples", {{"IHDR", rgb8}, {"PLTE", {1, 2, 3, 4}}, {"IDAT", zRgb}, {"IEND", {}}}, true},
      {"RgbPlteAfterImage", {{"IHDR", rgb8}, {"IDAT", zRgb}, {"PLTE", plte9}, {"IEND", {}}}, true},
      {"RgbaTrns", {{"IHDR", rgba8}, {"tRNS", {0, 0, 0, 30, 0, 60}}, {"IDAT", zRgba}, {"IEND", {}}}, true},
      {"DepthWrongForType", {{"IHDR", ihdrOf(4, 2, 4, 2)}, {"IDAT", z}, {"IEND", {}}}, false},
      {"ColourTypeFive", {{"IHDR", ihdrOf(4, 2, 8, 5)}, {"IDAT", z}, {"IEND", {}}}, false},
      {"InterlaceTwo", {{"IHDR", ihdrOf(4, 2, 8, 0, 2)}, {"IDAT", z}, {"IEND", {}}}, false},
      {"ZlibBadCheck", {{"IHDR", g8}, {"IDAT", [&] { Bytes b = z; b[1] ^= 1; return b; }()}, {"IEND", {}}}, false},
      {"ZlibMethodSeven", {{"IHDR", g8}, {"IDAT", withHeader(z, 0x77, 0xDA)}, {"IEND", {}}}, false},
      {"ZlibWindowTooLarge", {{"IHDR", g8}, {"IDAT", withHeader(z, 0x88, 0xDA)}, {"IEND", {}}}, false},
      {"ZlibSmallWindow", {{"IHDR", g8}, {"IDAT", withHeader(z, 0x18, 0xDA)}, {"IEND", {}}}, true},
      {"ZlibDictionary", {{"IHDR", g8}, {"IDAT", withHeader(z, 0x78, 0xFA)}, {"IEND", {}}}, false},
      {"ZlibBadAdler", {{"IHDR", g8}, {"IDAT", badAdler}, {"IEND", {}}}, false},
      {"ZlibBadAdlerAfterSurplus", {{"IHDR", g8}, {"IDAT", surplusBadAdler}, {"IEND", {}}}, true},
      // 1x1 grey: its row, one byte more, then a match reaching before the
      // stream's start.
      {"ZlibDamagedAfterSurplus",
       {{"IHDR", ihdrOf(1, 1, 8, 0)},
        {"IDAT", {0x78, 0x9c, 0x63, 0x60, 0x98, 0x06, 0x8f, 0xfa, 0x62, 0x62, 0x70, 0x01, 0x84, 0x14, 0x00, 0xce,
                  0x8e, 0x12, 0x37}},
        {"IEND", {}}},
       true},
      // A 9x9 2-bit palette image whose second symbol is a match reaching
      // before the stream's start.
      {"ZlibMatchBeforeTheStart",
       {{"IHDR", ihdrOf(9, 9, 2, 3)},
        {"PLTE", Bytes(plte4.begin(), plte4.end())},
        {"IDAT", {0x78, 0x9c, 0x63, 0xa0, 0xff, 0xfd, 0x04, 0x00, 0xf3, 0xf3, 0xa9, 0xab, 0x19, 0x18, 0x8e, 0x2f, 0xf9,
                  0xff, 0xff, 0xd8, 0x53, 0x06, 0x56, 0xcb, 0x68, 0x08, 0x1f, 0x24, 0x0e, 0x04, 0x00, 0xbe, 0x3f, 0x09, 0xf4}},
        {"IEND", {}}},
       false},
      // 32x32 2-bit grey: its rows, then a match reaching before the
      // start, which zlib finds only when it goes to copy it.
      {"ZlibMatchBeforeTheStartAfterTheRows",
       {{"IHDR", ihdrOf(32, 32, 2, 0)},
        {"IDAT", {0x78, 0x9c, 0x63, 0x60, 0x08, 0x5d, 0xf5, 0x1f, 0x8c, 0xf1, 0x30, 0x88, 0x50, 0xc2, 0x00, 0x53, 0x86, 0x8f, 0x01, 0x33, 0x09, 0x1f, 0x63, 0x90, 0xb9, 0x07, 0x7f, 0xbd, 0x49, 0x00, 0x81}},
        {"IEND", {}}},
       true},
      {"ZlibNoAdler", {{"IHDR", g8}, {"IDAT", Bytes(z.begin(), z.end() - 4)}, {"IEND", {}}}, false},
      {"ZlibBadBlockType", {{"IHDR", g8}, {"IDAT", {0x78, 0x01, 0x07, 0, 0, 0, 0}}, {"IEND", {}}}, false},
      {"ZlibStoredLengthMismatch", {{"IHDR", g8}, {"IDAT", {0x78, 0x01, 0x01, 10, 0, 0xF5, 0xF0, 0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 0, 0, 0}}, {"IEND", {}}}, false},
      {"MatchesInTheirWindow", {{"IHDR", wideGrey}, {"IDAT", zNear}, {"IEND", {}}}, true},
      {"MatchesPastTheWindow", {{"IHDR", wideGrey}, {"IDAT", withHeader(zFar, 0x18, zFar[1])}, {"IEND", {}}}, false},
      {"MatchesInTheFullWindow", {{"IHDR", wideGrey}, {"IDAT", zFar}, {"IEND", {}}}, true},
  };
  // libpng's last row read stops with the row: a checksum in IDAT chunks
  // after it is checked later, where damage is let pass.
  std::vector<Chunk> byteChunks = {{"IHDR", g8}};
  for (unsigned char b : badAdler) byteChunks.push_back({"IDAT", {b}});
  byteChunks.push_back({"IEND", {}});
  cases.push_back({"ZlibBadAdlerInLaterChunks", byteChunks, true});
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes png = fileOf(c.chunks);
    kt::Image whole = decodeWhole(png);
    EXPECT_EQ(static_cast<bool>(whole), c.accepted);
    for (int batch : {1, 0}) {
      const RowRead r = readBytes(png, batch);
      EXPECT_EQ(r.finished, c.accepted);
      if (whole && r.finished) {
        EXPECT_TRUE(sameAsWhole(r, whole.get()));
      }
    }
  }
}

// ---- Sizes --------------------------------------------------------------

// Past KRO_MAX_PIXELS the whole decoder (the one a pipe gets) refuses; the
// rows still come, in memory of a row. An interlaced file needs every pass at once and is
// refused at the header.
TEST(PngRows, ReadsImagesPastMaxPixelsRowByRowButNotInterlaced) {
  const uint32_t w = 16400, h = 16385;  // just over 2^28 pixels
  ASSERT_GT(uint64_t{w} * h, uint64_t{KRO_MAX_PIXELS});
  const size_t rowBytes = (w + 7) / 8;
  Bytes raw;
  raw.reserve((rowBytes + 1) * h);
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(0);
    for (size_t i = 0; i < rowBytes; i++) raw.push_back(static_cast<unsigned char>(i == y % rowBytes ? 0x80 : 0));
  }
  const Bytes z = zlibOf(raw, 6);
  const Bytes png = craftPng(w, h, 1, 0, false, z);
  EXPECT_FALSE(kt::decodePipe(png, kroImageCreateFromPng));

  FILE *f = tmpfile();
  fwrite(png.data(), 1, png.size(), f);
  rewind(f);
  PngRowReader rd;
  ASSERT_TRUE(rd.open(f));
  EXPECT_EQ(rd.width(), static_cast<int>(w));
  EXPECT_EQ(rd.height(), static_cast<int>(h));
  std::vector<int> row(w);
  bool right = true;
  for (uint32_t y = 0; y < h && right; y++) {
    ASSERT_TRUE(rd.readRows(row.data(), 1)) << "row " << y;
    const size_t white = (y % rowBytes) * 8;
    right = row[white] == kroTrueColorAlpha(255, 255, 255, 0) && row[white + 1] == kroTrueColorAlpha(0, 0, 0, 0) &&
            std::count(row.begin(), row.end(), kroTrueColorAlpha(255, 255, 255, 0)) == 1;
    EXPECT_TRUE(right) << "row " << y;
  }
  EXPECT_TRUE(rd.finish());
  fclose(f);

  const Bytes interlacedPng = craftPng(w, h, 1, 0, true, z);
  const RowRead interlaced = readBytes(interlacedPng, 1);
  EXPECT_FALSE(interlaced.opened);
  // Nor does the decoder stream it from a file: it is refused as too large.
  EXPECT_FALSE(kt::decode(interlacedPng, kroImageCreateFromPng));
  // At the limit, interlaced is fine: the header is all open() reads.
  const RowRead atLimit = readBytes(craftPng(16384, 16384, 1, 0, true, z), 1);
  EXPECT_TRUE(atLimit.opened);
  EXPECT_FALSE(atLimit.rows);
}

TEST(PngRows, RefusesSizesPastTheMaximumSide) {
  const Bytes z = zlibOf(Bytes(2, 0));
  for (const auto &[w, h] : std::vector<std::pair<uint32_t, uint32_t>>{
           {KRO_MAX_DIM + 1u, 1}, {1, KRO_MAX_DIM + 1u}, {0, 1}, {1, 0}, {0x80000000u, 1}})
    EXPECT_FALSE(readBytes(craftPng(w, h, 8, 0, false, z), 1).opened) << w << "x" << h;
  EXPECT_TRUE(readBytes(craftPng(KRO_MAX_DIM, 1, 1, 0, false, z), 1).opened);
}

// ---- Streams and call order ----------------------------------------------

TEST(PngRows, ReadsFromTheCurrentPositionAndStopsAfterIend) {
  const Bytes a = kt::readFile(kData + "pngsuite/basn3p04.png");
  Bytes stream = {'x', 'y', 'z'};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.push_back('!');
  FILE *f = tmpfile();
  fwrite(stream.data(), 1, stream.size(), f);
  fseek(f, 3, SEEK_SET);
  const RowRead r = readFrom(f, 4);
  EXPECT_EQ(r.endPos, static_cast<long>(3 + a.size()));
  EXPECT_EQ(fgetc(f), '!');
  fclose(f);
  EXPECT_TRUE(sameAsWhole(r, decodeWhole(a).get()));
}

TEST(PngRows, ReadsFromAPipe) {
  const Bytes png = kt::readFile(kData + "pngsuite/basi2c16.png");
  const RowRead r = kt::readPipe(png, [](FILE *in) { return readFrom(in, 3); }, RowRead{});
  ASSERT_TRUE(r.opened);
  EXPECT_TRUE(sameAsWhole(r, decodeWhole(png).get()));
}

TEST(PngRows, CallsOutOfOrderFailAndAFailureIsFinal) {
  const Bytes png = kt::readFile(kData + "pngsuite/basn0g08.png");  // 32x32
  FILE *f = tmpfile();
  fwrite(png.data(), 1, png.size(), f);
  std::vector<int> rows(32 * 33);
  {
    rewind(f);
    PngRowReader rd;
    EXPECT_FALSE(rd.readRows(rows.data(), 1));  // not open
    EXPECT_FALSE(rd.open(f));                   // nor after a failure
  }
  {
    rewind(f);
    PngRowReader rd;
    ASSERT_TRUE(rd.open(f));
    EXPECT_FALSE(rd.open(f));
  }
  {
    rewind(f);
    PngRowReader rd;
    ASSERT_TRUE(rd.open(f));
    ASSERT_TRUE(rd.readRows(rows.data(), 31));
    EXPECT_FALSE(rd.finish());  // a row left
    EXPECT_FALSE(rd.readRows(rows.data(), 1));
  }
  {
    rewind(f);
    PngRowReader rd;
    ASSERT_TRUE(rd.open(f));
    EXPECT_FALSE(rd.readRows(rows.data(), 33));  // more than there are
    EXPECT_FALSE(rd.readRows(rows.data(), 1));
  }
  fclose(f);
}

// ---- Rows inflated on a thread of their own ----------------------------------

RowRead readOverlapped(const Bytes &png, int batch, bool on) {
  const Overlap overlap(on);
  return readBytes(png, batch);
}

// The process's other threads, each with its blocked-signal mask.
std::map<std::string, uint64_t> otherThreadsSignalMasks() {
  std::map<std::string, uint64_t> masks;
  const std::string self = std::to_string(gettid());
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = d ? readdir(d) : nullptr) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) masks[tid] = std::stoull(line.substr(7), nullptr, 16);
  }
  if (d) closedir(d);
  return masks;
}
size_t threadsNow() { return otherThreadsSignalMasks().size() + 1; }
// Before a baseline is taken: ThreadSanitizer starts a background thread of
// its own with the process's first new thread, and keeps it.
void startSanitizerThreads() {
  static const bool once = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)once;
}

// A picture of `side` x `side` pixels of `bpp` bytes (3: RGB, 4: RGBA, 1:
// grey) whose rows cycle through every filter type, Paeth rows in runs (so
// that they are unfiltered in pairs), in IDAT chunks of 8 KiB: bigger than
// the ring of inflated rows, with CRCs all the way through.
Bytes filteredPicture(uint32_t side, int bpp) {
  const int colorType = bpp == 1 ? 0 : bpp == 3 ? 2 : 6;
  const size_t rowBytes = side * static_cast<size_t>(bpp);
  Bytes raw;
  raw.reserve((rowBytes + 1) * side);
  for (uint32_t y = 0; y < side; y++) {
    static const unsigned char kFilters[] = {4, 4, 4, 0, 1, 4, 4, 2, 3, 4, 4, 4, 4};
    raw.push_back(kFilters[y % sizeof kFilters]);
    for (size_t i = 0; i < rowBytes; i++)
      raw.push_back(static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(y * 977 + i / 7)) % 23));
  }
  return craftPng(side, side, 8, colorType, false, zlibOf(raw, 6), {}, 8192);
}

bool sameVerdict(const RowRead &a, const RowRead &b) {
  // Where a failed read leaves the stream is no verdict: the thread reads ahead.
  return a.opened == b.opened && a.rows == b.rows && a.finished == b.finished && a.code == b.code &&
         (!a.finished || a.endPos == b.endPos);
}

// Whatever a file holds, the reader's inflating thread changes nothing:
// the same rows, palette, verdict, error code and end position as one
// thread, for every batch.
TEST(PngRows, ManyThreadsGiveOneThreadsRowsPaletteAndVerdicts) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const char *dir : {"pngsuite/", "png-rows/", "png-rows/whole-only/", "bad/png/", "bombs/"})
    for (const std::string &name : pngsIn(kData + dir)) inputs.emplace_back(dir + name, kt::readFile(kData + dir + name));
  inputs.emplace_back("rgb", filteredPicture(700, 3));
  inputs.emplace_back("rgba", filteredPicture(600, 4));
  inputs.emplace_back("grey", filteredPicture(1500, 1));
  inputs.emplace_back("palette", encodeWith(kt::makePalette(1200, 900, 200)));
  inputs.emplace_back("tall", encodeWith(kt::makeTrueColor(3, 70000)));
  // Wide rows: a ring of a few rows.
  inputs.emplace_back("wide", encodeWith(kt::makeTrueColor(120000, 12, true)));
  for (const auto &[label, png] : inputs) {
    SCOPED_TRACE(label);
    for (int batch : {1, 16, 0}) {
      const RowRead one = readOverlapped(png, batch, false), many = readOverlapped(png, batch, true);
      EXPECT_TRUE(sameVerdict(one, many)) << "batch " << batch << ": rows " << one.rows << " / " << many.rows
                                          << ", finished " << one.finished << " / " << many.finished << ", code "
                                          << one.code << " / " << many.code;
      if (one.rows && many.rows) {
        EXPECT_EQ(one.px, many.px) << "batch " << batch;
        EXPECT_EQ(one.pal.colorsTotal, many.pal.colorsTotal);
        EXPECT_EQ(one.pal.transparent, many.pal.transparent);
      }
    }
  }
  // From a pipe, whose size is not known: the compressed window is then
  // the whole 256 KiB.
  const Bytes png = filteredPicture(700, 3);
  RowRead piped[2];
  for (const bool on : {false, true}) {
    const Overlap overlap(on);
    piped[on] = kt::readPipe(png, [](FILE *in) { return readFrom(in, 16); }, RowRead{});
  }
  EXPECT_TRUE(piped[0].finished);
  EXPECT_TRUE(piped[1].finished);
  EXPECT_EQ(piped[0].px, piped[1].px);
}

// Damage that the inflating thread meets while the calling thread is still
// unfiltering rows far behind it: a cut file, a changed byte (a CRC
// error), a changed byte under a mended CRC (the stream itself damaged),
// at offsets all through the image data and in its last bytes. The
// verdict and the code are one thread's, every row handed out before a
// cut is right, and the thread has ended when the failing call returns,
// so the stream is the caller's again.
TEST(PngRows, DamageMetByTheInflatingThreadGivesOneThreadsVerdictAndCode) {
  const Bytes good = filteredPicture(640, 3);
  const RowRead whole = readOverlapped(good, 16, false);
  ASSERT_TRUE(whole.finished);
  enum Kind { kCut, kChanged, kChangedUnderCrc };
  // Where each IDAT chunk's data starts and ends.
  std::vector<std::pair<size_t, size_t>> idats;
  for (size_t at = 8; at + 12 <= good.size(); at += 12 + kro::detail::getU32(&good[at]))
    if (std::memcmp(&good[at + 4], "IDAT", 4) == 0) idats.emplace_back(at + 8, at + 8 + kro::detail::getU32(&good[at]));
  ASSERT_GT(idats.size(), 15u);
  std::vector<size_t> offsets;
  const size_t dataEnd = idats.back().second;
  for (size_t k = 1; k <= 30; k++) offsets.push_back(idats.front().first + (dataEnd - idats.front().first) * k / 31);
  for (size_t back = 1; back <= 24; back++) offsets.push_back(dataEnd - back);  // the checksum and the last row
  startSanitizerThreads();
  const size_t baseline = threadsNow();
  int refusedWithRowsHandedOut = 0;
  for (const Kind kind : {kCut, kChanged, kChangedUnderCrc})
    for (const size_t at : offsets) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " at " + std::to_string(at));
      Bytes bad = good;
      if (kind == kCut) {
        bad.resize(at);
      } else {
        bad[at] ^= 0x5A;
        if (kind == kChangedUnderCrc) {
          const auto chunk = std::find_if(idats.begin(), idats.end(), [&](auto c) { return at >= c.first && at < c.second; });
          const size_t start = chunk->first - 4, end = chunk->second;
          const uLong crc = crc32(0, &bad[start], static_cast<uInt>(end - start));
          for (int i = 0; i < 4; i++) bad[end + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        }
      }
      const RowRead one = readOverlapped(bad, 16, false);
      // The threaded read, by hand: the thread must be gone at the failure.
      const Overlap overlap(true);
      RowRead many;
      FILE *f = tmpfile();
      fwrite(bad.data(), 1, bad.size(), f);
      rewind(f);
      kro::detail::takeError();
      {
        PngRowReader rd;
        many.opened = rd.open(f);
        std::vector<int> band(640 * 16);
        int y = 0;
        for (; many.opened && y < 640; y += 16) {
          if (!rd.readRows(band.data(), 16)) break;
          many.px.insert(many.px.end(), band.begin(), band.end());
        }
        many.rows = y == 640;
        if (many.opened && !many.rows) {
          EXPECT_EQ(threadsNow(), baseline) << "a thread left running after the failure at row " << y;
          if (y > 0) refusedWithRowsHandedOut++;
        }
        many.finished = many.rows && rd.finish();
        many.endPos = std::ftell(f);
        many.code = kro::detail::lastError();
      }
      fclose(f);
      EXPECT_TRUE(sameVerdict(one, many)) << "rows " << one.rows << " / " << many.rows << ", finished "
                                          << one.finished << " / " << many.finished << ", code " << one.code
                                          << " / " << many.code;
      // A cut stream's rows are right up to the cut (changed bytes are
      // inflated before their chunk's CRC is read, as on one thread).
      if (kind == kCut) {
        EXPECT_TRUE(std::equal(many.px.begin(), many.px.end(), whole.px.begin())) << "a wrong row before the cut";
      }
    }
  EXPECT_GT(refusedWithRowsHandedOut, 40);  // the damage was met far into the picture
}

// The reader's thread: started for a big picture only when there are
// threads to spare, with the stop signals held back as the library's
// workers hold them, gone when the reader goes at any point of the
// picture, its memory handed back; the stream is then the caller's.
TEST(PngRows, InflatingThreadStartsOnlyWhenItPaysAndEndsWithTheReader) {
  const Bytes big = filteredPicture(700, 3), small = filteredPicture(200, 3);  // 1.4 MiB, 117 KiB of rows
  const RowRead whole = readOverlapped(big, 0, false);
  ASSERT_TRUE(whole.finished);
  kroSetThreads(4);
  if (kro::detail::threadCount() < 2) GTEST_SKIP() << "one CPU: the reader keeps to one thread";
  kroSetThreads(-1);
  startSanitizerThreads();
  const auto before = otherThreadsSignalMasks();
  const size_t baseline = before.size() + 1;
  ASSERT_EQ(setenv("KRO_MAX_MEMORY", "1G", 1), 0);
  const uint64_t memoryBefore = kro::detail::memoryLeft();
  FILE *f = tmpfile();
  fwrite(big.data(), 1, big.size(), f);
  std::vector<int> band(700 * 16);
  // Bands read before the reader goes (-1: not opened); the ring holds
  // about 500 rows, so after 5 bands the thread has rows left to inflate.
  const int stops[] = {-1, 0, 1, 5, 20, 43, 44};
  for (const int stop : stops) {
    SCOPED_TRACE("stop after " + std::to_string(stop) + " bands");
    kroSetThreads(4);
    rewind(f);
    {
      PngRowReader rd;
      if (stop >= 0) {
        ASSERT_TRUE(rd.open(f));
      }
      for (int b = 0; b < stop && b < 44; b++) ASSERT_TRUE(rd.readRows(band.data(), std::min(16, 700 - 16 * b)));
      if (stop == 1 || stop == 5) {  // the thread still inflates, or waits for a slot
        auto masks = otherThreadsSignalMasks();
        for (const auto &[tid, mask] : before) masks.erase(tid);
        ASSERT_EQ(masks.size(), 1u) << "no thread of its own";
        const uint64_t held = masks.begin()->second;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(held >> (sig - 1) & 1) << "signal " << sig;
        EXPECT_FALSE(held >> (SIGPIPE - 1) & 1);
        EXPECT_LT(kro::detail::memoryLeft(), memoryBefore);
      }
      if (stop == 44) {
        EXPECT_EQ(threadsNow(), baseline);  // joined with the last row
        EXPECT_TRUE(rd.finish());
      }
      // Calls that fail on their own (too many rows, an early finish)
      // hand the stream back too.
      if (stop == 1) {
        EXPECT_FALSE(rd.readRows(band.data(), 701));
        EXPECT_EQ(threadsNow(), baseline);
      } else if (stop == 5) {
        EXPECT_FALSE(rd.finish());
        EXPECT_EQ(threadsNow(), baseline);
      }
    }
    kroSetThreads(-1);
    EXPECT_EQ(threadsNow(), baseline);
    EXPECT_EQ(kro::detail::memoryLeft(), memoryBefore);
    // The stream is the caller's again: a new read of it is whole and right.
    rewind(f);
    const RowRead again = readFrom(f, 16);
    EXPECT_TRUE(again.finished);
    EXPECT_EQ(again.px, whole.px);
  }
  fclose(f);
  unsetenv("KRO_MAX_MEMORY");
  // One thread for KRO_THREADS=1, and for a picture under the minimum.
  for (const auto &[png, threads] : {std::pair{big, 1}, std::pair{small, 4}}) {
    kroSetThreads(threads);
    FILE *g = tmpfile();
    fwrite(png.data(), 1, png.size(), g);
    rewind(g);
    {
      PngRowReader rd;
      ASSERT_TRUE(rd.open(g));
      ASSERT_TRUE(rd.readRows(band.data(), 16));
      EXPECT_EQ(threadsNow(), baseline) << threads << " threads";
    }
    kroSetThreads(-1);
    fclose(g);
  }
}
