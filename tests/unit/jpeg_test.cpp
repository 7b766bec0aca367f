// JPEG codec: decoding against libjpeg's own output (real files, and
// greyscale, CMYK and YCCK files made here), refusal of damaged, truncated,
// 12-bit and many-scan files, and what the encoder writes.
#include <setjmp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jpeg_markers.h"
#include "run_tool.h"
#include "test_util.h"

// After stdio: jpeglib.h uses FILE and size_t without including them.
#include <jerror.h>
#include <jpeglib.h>

namespace {

using kt::Image;

const std::string kData = KRO_TEST_DATA "/jpeg/";

struct JumpError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
void jumpOut(j_common_ptr c) { longjmp(reinterpret_cast<JumpError *>(c->err)->jump, 1); }
void quiet(j_common_ptr, int) {}

// libjpeg's direct decode in `space` (JCS_RGB or JCS_CMYK): samples row by
// row into out, with the Adobe marker flag. Raw pointers only across setjmp.
bool libjpegDecode(const unsigned char *data, size_t size, J_COLOR_SPACE space, unsigned char *out,
                   size_t outSize, int *sx, int *sy, bool *adobe) {
  jpeg_decompress_struct c;
  JumpError err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOut;
  err.pub.emit_message = quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = space;
  jpeg_start_decompress(&c);
  const size_t row = static_cast<size_t>(c.output_width) * c.output_components;
  if (row * c.output_height > outSize) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = out + row * c.output_scanline;
    jpeg_read_scanlines(&c, &r, 1);
  }
  *sx = static_cast<int>(c.output_width);
  *sy = static_cast<int>(c.output_height);
  *adobe = c.saw_Adobe_marker != 0;
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// A file libjpeg writes from `samples` (components per pixel in `in`),
// stored as `stored`; `scans` overrides the scan script, `progressive`
// takes libjpeg's usual progressive one.
std::vector<unsigned char> libjpegEncode(const std::vector<unsigned char> &samples, int sx, int sy,
                                         J_COLOR_SPACE in, int components, J_COLOR_SPACE stored,
                                         const std::vector<jpeg_scan_info> &scans = {},
                                         bool progressive = false, bool arithmetic = false) {
  unsigned char *buf = nullptr;
  unsigned long len = 0;
  jpeg_compress_struct c;
  JumpError err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOut;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    free(buf);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = static_cast<JDIMENSION>(sx);
  c.image_height = static_cast<JDIMENSION>(sy);
  c.input_components = components;
  c.in_color_space = in;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, stored);
  jpeg_set_quality(&c, 95, TRUE);
  if (!scans.empty()) {
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  if (progressive) jpeg_simple_progression(&c);
  c.arith_code = arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  const size_t row = static_cast<size_t>(sx) * components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = const_cast<unsigned char *>(samples.data()) + row * c.next_scanline;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> out(buf, buf + len);
  free(buf);
  return out;
}

Image decode(const std::vector<unsigned char> &bytes) { return kt::decode(bytes, kroImageCreateFromJpeg); }

// kro's decode equals libjpeg's RGB decode, sample for sample, and is opaque.
::testing::AssertionResult matchesLibjpeg(const std::vector<unsigned char> &bytes) {
  Image im = decode(bytes);
  if (!im) return ::testing::AssertionFailure() << "kro refused it";
  std::vector<unsigned char> rgb(static_cast<size_t>(im->sx) * im->sy * 3);
  int sx = 0, sy = 0;
  bool adobe = false;
  if (!libjpegDecode(bytes.data(), bytes.size(), JCS_RGB, rgb.data(), rgb.size(), &sx, &sy, &adobe))
    return ::testing::AssertionFailure() << "libjpeg refused it";
  if (sx != im->sx || sy != im->sy || !im->trueColor)
    return ::testing::AssertionFailure() << "size or type differs";
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      const unsigned char *p = &rgb[(static_cast<size_t>(y) * sx + x) * 3];
      const int want = kroTrueColorAlpha(p[0], p[1], p[2], 0);
      if (kroImageGetPixel(im.get(), x, y) != want)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") " << std::hex
                                             << kroImageGetPixel(im.get(), x, y) << ", want " << want;
    }
  return ::testing::AssertionSuccess();
}

struct FileCase {
  const char *name;
  bool decodes;
  int sx, sy;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class JpegFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(JpegFiles, DecodeAsLibjpegDoes) {
  const FileCase &c = GetParam();
  const std::vector<unsigned char> bytes = kt::readFile(kData + c.name);
  ASSERT_FALSE(bytes.empty());
  Image im = decode(bytes);
  if (!c.decodes) {
    EXPECT_EQ(im, nullptr);
    return;
  }
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->sx, c.sx);
  EXPECT_EQ(im->sy, c.sy);
  EXPECT_TRUE(matchesLibjpeg(bytes));
  // A pipe reads the same.
  EXPECT_TRUE(kt::sameImage(kt::decodePipe(bytes, kroImageCreateFromJpeg).get(), im.get()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegFiles,
                         ::testing::Values(FileCase{"testorig.jpg", true, 227, 149},
                                           FileCase{"testimgint.jpg", true, 227, 149},  // integer DCT
                                           FileCase{"testimgari.jpg", true, 227, 149},  // arithmetic
                                           FileCase{"testorig12.jpg", false, 0, 0}),    // 12-bit
                         [](const auto &info) {
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });

// Samples with edges, a gradient and noise, `components` per pixel.
std::vector<unsigned char> pattern(int sx, int sy, int components) {
  std::vector<unsigned char> s(static_cast<size_t>(sx) * sy * components);
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++)
      for (int k = 0; k < components; k++)
        s[(static_cast<size_t>(y) * sx + x) * components + k] = static_cast<unsigned char>(
            ((x / 7 + y / 5 + k) % 3) * 90 + (kt::hash32(static_cast<uint32_t>(y * sx + x) * 4 + k) & 31));
  return s;
}

TEST(JpegColorSpaces, ProgressiveDecodesAsLibjpeg) {
  const auto bytes = libjpegEncode(pattern(53, 35, 3), 53, 35, JCS_RGB, 3, JCS_YCbCr, {}, true);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(matchesLibjpeg(bytes));
  EXPECT_TRUE(kt::sameImage(kt::decodePipe(bytes, kroImageCreateFromJpeg).get(), decode(bytes).get()));
}

TEST(JpegColorSpaces, GreyscaleDecodesAsLibjpeg) {
  const auto bytes = libjpegEncode(pattern(45, 31, 1), 45, 31, JCS_GRAYSCALE, 1, JCS_GRAYSCALE);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(matchesLibjpeg(bytes));
}

// The file's Adobe APP14 marker: intact, gone, cut short (libjpeg needs 12
// bytes) or with a damaged id.
enum class Adobe { kIntact, kRemoved, kShort, kDamagedId };
std::vector<unsigned char> editAdobe(std::vector<unsigned char> b, Adobe edit) {
  size_t at = 2;
  while (at + 4 < b.size() && !(b[at] == 0xFF && b[at + 1] == 0xEE)) at += 2 + (b[at + 2] << 8 | b[at + 3]);
  if (at + 4 >= b.size() || edit == Adobe::kIntact) return b;
  const size_t length = b[at + 2] << 8 | b[at + 3];
  const auto begin = b.begin() + static_cast<std::ptrdiff_t>(at);
  if (edit == Adobe::kRemoved) {
    b.erase(begin, begin + static_cast<std::ptrdiff_t>(2 + length));
  } else if (edit == Adobe::kShort) {
    b.erase(begin + 2 + 9, begin + static_cast<std::ptrdiff_t>(2 + length));  // "Adobe" and its version
    b[at + 3] = 9;
  } else {
    b[at + 8] = 'f';  // "Adobf"
  }
  return b;
}

// CMYK is read in the colour space libjpeg reports, its samples taken as
// Adobe stores them, inverted (255 meaning no ink), whether the Adobe
// marker says so or not, as Pillow and ImageMagick do: each channel is its
// inverted ink times the inverted black. Without the marker a YCCK file is
// reported as CMYK and read as such, by libjpeg and those peers alike.
TEST(JpegColorSpaces, CmykAndYcckDecodeAsLibjpegsSamples) {
  for (const J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK})
    for (const Adobe edit : {Adobe::kIntact, Adobe::kRemoved, Adobe::kShort, Adobe::kDamagedId}) {
      SCOPED_TRACE(std::string(stored == JCS_CMYK ? "CMYK" : "YCCK") + ", Adobe marker edit " +
                   std::to_string(static_cast<int>(edit)));
      const int sx = 37, sy = 29;
      const auto bytes = editAdobe(libjpegEncode(pattern(sx, sy, 4), sx, sy, JCS_CMYK, 4, stored), edit);
      ASSERT_FALSE(bytes.empty());
      std::vector<unsigned char> cmyk(static_cast<size_t>(sx) * sy * 4);
      int w = 0, h = 0;
      bool adobe = false;
      ASSERT_TRUE(
          libjpegDecode(bytes.data(), bytes.size(), JCS_CMYK, cmyk.data(), cmyk.size(), &w, &h, &adobe));
      ASSERT_EQ(adobe, edit == Adobe::kIntact);  // libjpeg marks every CMYK file it writes
      Image im = decode(bytes);
      ASSERT_NE(im, nullptr);
      ASSERT_EQ(im->sx, sx);
      ASSERT_EQ(im->sy, sy);
      for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
          const unsigned char *p = &cmyk[(static_cast<size_t>(y) * sx + x) * 4];
          const int k = p[3];
          const int want =
              kroTrueColorAlpha((p[0] * k + 127) / 255, (p[1] * k + 127) / 255, (p[2] * k + 127) / 255, 0);
          ASSERT_EQ(kroImageGetPixel(im.get(), x, y), want) << x << ", " << y;
        }
    }
}

TEST(JpegColorSpaces, AdobeCmykRedIsRed) {
  // Inverted samples: C 255 (no cyan), M 0 and Y 0 (full), K 255 (no black).
  std::vector<unsigned char> red;
  for (int i = 0; i < 16 * 16; i++) red.insert(red.end(), {255, 0, 0, 255});
  Image im = decode(libjpegEncode(red, 16, 16, JCS_CMYK, 4, JCS_CMYK));
  ASSERT_NE(im, nullptr);
  const int c = kroImageGetPixel(im.get(), 8, 8);
  EXPECT_GE(kroTrueColorGetRed(c), 250);
  EXPECT_LE(kroTrueColorGetGreen(c), 5);
  EXPECT_LE(kroTrueColorGetBlue(c), 5);
}

// A greyscale progressive file of `count` scans: the DC scan and its
// refinements, then each AC coefficient in its own band at Al 10 and its
// refinements down to Al 0, as many as needed.
std::vector<jpeg_scan_info> manyScans(int count) {
  std::vector<jpeg_scan_info> scans;
  auto add = [&](int ss, int se, int ah, int al) {
    if (static_cast<int>(scans.size()) >= count) return;
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = 0;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    scans.push_back(s);
  };
  for (int k = 0; k < 64; k++) {
    add(k, k, 0, 10);
    for (int al = 9; al >= 0; al--) add(k, k, al + 1, al);
  }
  return scans;
}

TEST(JpegLimits, ScanCountUpToTheBound) {
  const auto pixels = pattern(16, 16, 1);
  const auto at = libjpegEncode(pixels, 16, 16, JCS_GRAYSCALE, 1, JCS_GRAYSCALE, manyScans(500));
  const auto past = libjpegEncode(pixels, 16, 16, JCS_GRAYSCALE, 1, JCS_GRAYSCALE, manyScans(501));
  ASSERT_FALSE(at.empty());
  ASSERT_FALSE(past.empty());
  EXPECT_TRUE(matchesLibjpeg(at));
  EXPECT_EQ(decode(past), nullptr);
}

TEST(JpegBadInput, DamagedOrForeignStreamsGiveNull) {
  const auto good = kt::readFile(kData + "testorig.jpg");
  ASSERT_FALSE(good.empty());
  // Every cut, from inside the header to just before the end marker.
  for (size_t len = 0; len + 2 < good.size(); len += len < 700 ? 37 : 211) {
    SCOPED_TRACE(len);
    EXPECT_EQ(decode(std::vector<unsigned char>(good.begin(), good.begin() + len)), nullptr);
  }
  // Scan data replaced by garbage: libjpeg only warns, kro refuses.
  auto damaged = good;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++) damaged[i] = 0xFF;
  EXPECT_EQ(decode(damaged), nullptr);
  EXPECT_EQ(decode(kt::readFile(KRO_TEST_DATA "/pngsuite/basn2c08.png")), nullptr);
  EXPECT_EQ(kroImageCreateFromJpeg(nullptr), nullptr);
}

// ---- What is accepted: every scanline from the file's data ----------------

using Bytes = std::vector<unsigned char>;
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Offset of the n-th (0-based) marker `code` found by walking the segments
// and scan data, or npos.
size_t markerAt(const Bytes &b, int code, int n = 0) {
  for (size_t i = 2; i + 1 < b.size(); i++)
    if (b[i] == 0xFF && b[i + 1] == code && n-- == 0) return i;
  return std::string::npos;
}
Bytes spliced(Bytes b, size_t at, const Bytes &insert) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  return b;
}
Bytes cut(const Bytes &b, size_t len) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)); }
Bytes withEoi(Bytes b) {
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}
Bytes segment(int code, const Bytes &body) {
  Bytes s(body.size() + 4);
  s[0] = 0xFF;
  s[1] = static_cast<unsigned char>(code);
  s[2] = static_cast<unsigned char>((body.size() + 2) >> 8);
  s[3] = static_cast<unsigned char>(body.size() + 2);
  std::copy(body.begin(), body.end(), s.begin() + 4);
  return s;
}

// Three-component sequential file whose components come in scans of their own.
std::vector<jpeg_scan_info> componentScans() {
  std::vector<jpeg_scan_info> scans(3);
  for (int c = 0; c < 3; c++) {
    scans[c] = jpeg_scan_info{};
    scans[c].comps_in_scan = 1;
    scans[c].component_index[0] = c;
    scans[c].Se = 63;
  }
  return scans;
}

// A progressive script that stops one bit short of every coefficient: a
// complete file that never refines to the last bit. The DC of the first
// component comes in a scan of its own.
std::vector<jpeg_scan_info> coarseScans() {
  std::vector<jpeg_scan_info> scans;
  auto add = [&](std::vector<int> comps, int ss, int se) {
    jpeg_scan_info s{};
    s.comps_in_scan = static_cast<int>(comps.size());
    for (size_t c = 0; c < comps.size(); c++) s.component_index[c] = comps[c];
    s.Ss = ss;
    s.Se = se;
    s.Al = 1;
    scans.push_back(s);
  };
  add({0}, 0, 0);
  add({1, 2}, 0, 0);
  for (int c = 0; c < 3; c++) add({c}, 1, 63);
  return scans;
}

struct Tolerance {
  const char *name;
  Bytes bytes;
  bool accepted;  // and then equal to libjpeg's own decode
};
void PrintTo(const Tolerance &t, std::ostream *os) { *os << t.name; }

std::vector<Tolerance> toleranceCases() {
  const Bytes base = libjpegEncode(pattern(64, 48, 3), 64, 48, JCS_RGB, 3, JCS_YCbCr);
  const Bytes prog = libjpegEncode(pattern(64, 48, 3), 64, 48, JCS_RGB, 3, JCS_YCbCr, {}, true);
  const Bytes split = libjpegEncode(pattern(64, 48, 3), 64, 48, JCS_RGB, 3, JCS_YCbCr, componentScans());
  const Bytes coarse = libjpegEncode(pattern(64, 48, 3), 64, 48, JCS_RGB, 3, JCS_YCbCr, coarseScans());
  const Bytes ari = kt::readFile(kData + "testimgari.jpg");
  // Flat below its first rows: the arithmetic decoder meets the end marker
  // long before the last MCU (encoders leave out the zero bytes that end a
  // scan), as it would in a scan cut short.
  std::vector<unsigned char> flat = pattern(64, 48, 3);
  std::fill(flat.begin() + 64 * 3 * 8, flat.end(), 128);
  const Bytes ariFlat = libjpegEncode(flat, 64, 48, JCS_RGB, 3, JCS_YCbCr, {}, false, true);
  const Bytes garbage = {0x12, 0x34, 0x00, 0xFF, 0x00, 0x56};
  const Bytes noEoi = cut(base, base.size() - 2);
  const size_t dqt = markerAt(base, 0xDB), sos = markerAt(base, 0xDA), eoi = base.size() - 2;
  const size_t mid = (sos + eoi) / 2;
  Bytes badCode = base;  // sixteen 1 bits: no code of the standard tables
  for (size_t i = mid; i < mid + 8; i += 2) {
    badCode[i] = 0xFF;
    badCode[i + 1] = 0x00;
  }
  Bytes damagedExif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3};
  return {
      {"missing_eoi", noEoi, true},
      {"missing_eoi_progressive", cut(prog, prog.size() - 2), true},
      {"missing_eoi_scan_per_component", cut(split, split.size() - 2), true},
      {"garbage_before_a_table", spliced(base, dqt, garbage), true},
      {"garbage_before_eoi", spliced(base, eoi, garbage), true},
      {"garbage_between_progressive_scans", spliced(prog, markerAt(prog, 0xDA, 3), garbage), true},
      {"garbage_after_eoi", spliced(base, base.size(), garbage), true},
      {"unknown_app5", spliced(base, 2, segment(0xE5, {'j', 'u', 'n', 'k'})), true},
      {"damaged_exif", spliced(base, 2, segment(0xE1, damagedExif)), true},
      {"app1_length_0", spliced(base, 2, {0xFF, 0xE1, 0x00, 0x00}), true},
      {"app1_length_1_then_garbage", spliced(base, 2, {0xFF, 0xE1, 0x00, 0x01, 0x7F}), true},
      {"progressive_cut_between_scans_with_eoi", withEoi(cut(prog, markerAt(prog, 0xDA, 5))), true},
      {"arithmetic", ari, true},
      {"arithmetic_flat_below_the_first_rows", ariFlat, true},
      {"cut_inside_the_scan", cut(base, mid), false},
      {"cut_inside_the_scan_with_eoi", withEoi(cut(base, mid)), false},
      // Scans lost at the end cannot be told from scans never written: the
      // picture is read at the precision its scans give, EOI or not.
      {"progressive_cut_between_scans", cut(prog, markerAt(prog, 0xDA, 5)), true},
      {"progressive_never_refined_to_bit_0_missing_eoi", cut(coarse, coarse.size() - 2), true},
      {"progressive_cut_before_two_components_dc", cut(coarse, markerAt(coarse, 0xDA, 1)), false},
      {"progressive_cut_before_two_components_dc_with_eoi", withEoi(cut(coarse, markerAt(coarse, 0xDA, 1))),
       false},
      {"progressive_cut_inside_the_last_scan", cut(prog, prog.size() - 40), false},
      {"first_of_three_component_scans", cut(split, markerAt(split, 0xDA, 1)), false},
      {"first_of_three_component_scans_with_eoi", withEoi(cut(split, markerAt(split, 0xDA, 1))), false},
      {"arithmetic_missing_eoi", cut(ari, ari.size() - 2), false},
      {"bad_huffman_code", badCode, false},
  };
}

class JpegTolerance : public ::testing::TestWithParam<Tolerance> {};

TEST_P(JpegTolerance, AcceptedWhenEveryScanlineIsFromTheData) {
  const Tolerance &t = GetParam();
  ASSERT_GT(t.bytes.size(), 100u);
  Image im = decode(t.bytes);
  Image piped = kt::decodePipe(t.bytes, kroImageCreateFromJpeg);
  if (!t.accepted) {
    EXPECT_EQ(im, nullptr);
    EXPECT_EQ(piped, nullptr);
    return;
  }
  EXPECT_TRUE(matchesLibjpeg(t.bytes));
  EXPECT_TRUE(kt::sameImage(piped.get(), im.get()));
}

INSTANTIATE_TEST_SUITE_P(Edits, JpegTolerance, ::testing::ValuesIn(toleranceCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// libjpeg's verdict on its slow path, which checks every Huffman code: the
// data fed one byte at a time, so that its fast path (which reads a bad code
// as a zero when enough input is buffered) never runs. True when no warning
// but the harmless ones came.
struct ByteSource {
  jpeg_source_mgr pub;
  const unsigned char *at, *end;
  unsigned char eoi[2];
};
boolean byteFill(j_decompress_ptr c) {
  auto *s = reinterpret_cast<ByteSource *>(c->src);
  if (s->at < s->end) {
    s->pub.next_input_byte = s->at++;
    s->pub.bytes_in_buffer = 1;
  } else {
    s->pub.next_input_byte = s->eoi;
    s->pub.bytes_in_buffer = 2;
  }
  return TRUE;
}
void byteSkip(j_decompress_ptr c, long n) {
  for (; n > 0; n--) {
    if (c->src->bytes_in_buffer == 0) byteFill(c);
    c->src->next_input_byte++;
    c->src->bytes_in_buffer--;
  }
}
void byteNop(j_decompress_ptr) {}
bool madeUpWarning = false;
void noteWarning(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA) madeUpWarning = true;
}
bool slowPathAccepts(const Bytes &bytes) {
  jpeg_decompress_struct c;
  JumpError err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOut;
  err.pub.emit_message = noteWarning;
  ByteSource src{};
  src.at = bytes.data();
  src.end = bytes.data() + bytes.size();
  src.eoi[0] = 0xFF;
  src.eoi[1] = JPEG_EOI;
  src.pub.init_source = src.pub.term_source = byteNop;
  src.pub.fill_input_buffer = byteFill;
  src.pub.skip_input_data = byteSkip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  madeUpWarning = false;
  std::vector<unsigned char> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  c.src = &src.pub;
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  row.resize(static_cast<size_t>(c.output_width) * c.output_components);
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&c, &r, 1);
  }
  jpeg_destroy_decompress(&c);
  return !madeUpWarning;
}

// The bytes at `offset` of a seekable file, read from there.
Image decodeAt(const Bytes &bytes, size_t offset) {
  FILE *f = tmpfile();
  const Bytes pad(offset, 0x55);
  if (offset > 0) fwrite(pad.data(), 1, pad.size(), f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fseek(f, static_cast<long>(offset), SEEK_SET);
  Image im(kroImageCreateFromJpeg(f));
  fclose(f);
  return im;
}

// Sixteen 1 bits (no code of the standard tables) written over a baseline
// file's scan data at many places: each verdict is libjpeg's when it checks
// every code, whatever part of the file is buffered when the code is met
// (the file read from several offsets, and from a pipe).
TEST(JpegBadInput, BadHuffmanCodesWhateverTheBuffering) {
  const Bytes good = libjpegEncode(pattern(256, 256, 3), 256, 256, JCS_RGB, 3, JCS_YCbCr);
  const size_t sos = markerAt(good, 0xDA), end = good.size() - 2;
  int refused = 0, accepted = 0;
  for (size_t at = sos + 20; at + 4 < end; at += (end - sos) / 97) {
    SCOPED_TRACE("bad code at " + std::to_string(at));
    Bytes bad = good;
    bad[at] = 0xFF, bad[at + 1] = 0x00, bad[at + 2] = 0xFF, bad[at + 3] = 0x00;
    const bool want = slowPathAccepts(bad);
    (want ? accepted : refused)++;
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{3001}, size_t{40000}, size_t{65535}}) {
      SCOPED_TRACE("file offset " + std::to_string(offset));
      Image im = decodeAt(bad, offset);
      ASSERT_EQ(im != nullptr, want);
      if (want) {
        EXPECT_TRUE(matchesLibjpeg(bad));
      }
    }
    EXPECT_EQ(kt::decodePipe(bad, kroImageCreateFromJpeg) != nullptr, want);
  }
  printf("bad codes: %d refused, %d accepted (libjpeg silent)\n", refused, accepted);
  EXPECT_GT(refused, 0);
}

// Files of any origin (KRO_JPEG_CORPUS: directories or files, separated by
// colons; scripts/jpeg_peers.sh lists Debian's) decode to djpeg's pixels
// whenever djpeg's decode took every scanline from the data; the rest are
// refused. djpeg's verdict is its warnings: none, or only ones that leave
// the pixels as they are.
std::vector<std::string> corpusFiles() {
  std::vector<std::string> files;
  const char *list = getenv("KRO_JPEG_CORPUS");
  if (!list) return files;
  std::string all = list;
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(':', at), all.size());
    const std::filesystem::path p = all.substr(at, end - at);
    at = end + 1;
    if (std::filesystem::is_directory(p)) {
      for (const auto &e : std::filesystem::recursive_directory_iterator(p)) {
        std::string ext = e.path().extension().string();
        for (char &ch : ext) ch = static_cast<char>(tolower(ch));
        if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) files.push_back(e.path());
      }
    } else if (std::filesystem::is_regular_file(p)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string shellQuoted(const std::string &s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

TEST(JpegCorpus, DecodesAsDjpeg) {
  const std::vector<std::string> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "KRO_JPEG_CORPUS names no JPEG file";
  const kt::TempDir dir;
  int same = 0, refused = 0;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const std::string ppm = dir / "out.ppm", log = dir / "log.txt";
    const std::string cmd = "djpeg -ppm -outfile " + ppm + " " + shellQuoted(file) + " 2>" + log;
    // djpeg's status is 2 after warnings, 1 when it gave up.
    const int status = std::system(cmd.c_str());
    const bool djpegOk = WIFEXITED(status) && WEXITSTATUS(status) != 1;
    const std::string warnings(reinterpret_cast<const char *>(kt::readFile(log).data()), kt::readFile(log).size());
    Image im = decode(kt::readFile(file));
    // Warnings that say a scan's data ran short or was wrong.
    const bool madeUp = !djpegOk || warnings.find("premature end of data segment") != std::string::npos ||
                        warnings.find("bad Huffman code") != std::string::npos ||
                        warnings.find("bad arithmetic code") != std::string::npos ||
                        warnings.find("instead of RST") != std::string::npos;
    printf("%s: %s; djpeg %s\n", file.c_str(), im ? "decoded" : "refused",
           warnings.empty() ? "silent" : warnings.substr(0, warnings.find('\n')).c_str());
    if (!im) {
      refused++;
      // djpeg's fast path reads a bad Huffman code silently; kro checks every one.
      EXPECT_TRUE(madeUp || !warnings.empty() || !slowPathAccepts(kt::readFile(file)))
          << "refused a file djpeg reads silently";
      continue;
    }
    EXPECT_FALSE(madeUp) << warnings;
    // P6 header, then RGB (greyscale files come as P5).
    const Bytes out = kt::readFile(ppm);
    ASSERT_GT(out.size(), 8u);
    int w = 0, h = 0, maxval = 0, headerLen = 0;
    char magic[3] = {};
    ASSERT_EQ(sscanf(reinterpret_cast<const char *>(out.data()), "%2s %d %d %d%n", magic, &w, &h, &maxval,
                     &headerLen),
              4);
    ASSERT_EQ(w, im->sx);
    ASSERT_EQ(h, im->sy);
    const int channels = std::string(magic) == "P5" ? 1 : 3;
    const unsigned char *p = out.data() + headerLen + 1;
    ASSERT_EQ(out.size(), static_cast<size_t>(headerLen + 1) + static_cast<size_t>(w) * h * channels);
    bool equal = true;
    for (int y = 0; y < h && equal; y++)
      for (int x = 0; x < w && equal; x++, p += channels) {
        const int want = channels == 1 ? kroTrueColorAlpha(p[0], p[0], p[0], 0) : kroTrueColorAlpha(p[0], p[1], p[2], 0);
        if (kroImageGetPixel(im.get(), x, y) != want) {
          ADD_FAILURE() << "pixel " << x << ", " << y << " differs from djpeg's";
          equal = false;
        }
      }
    same += equal;
  }
  printf("JPEG corpus: %zu files, %d decoded as djpeg does, %d refused\n", files.size(), same, refused);
}

// ---- Markers kept for the encoder --------------------------------------------

using SavedMarker = kt::JpegMarker;

// APPn and COM markers before the first scan as libjpeg reads them, and the
// JFIF density.
std::vector<SavedMarker> savedMarkers(const Bytes &bytes, int *densityUnit = nullptr, int *xDensity = nullptr) {
  return kt::jpegMarkers(bytes, densityUnit, xDensity);
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The ICC profile as libjpeg puts it together from the APP2 pieces; empty
// when there is none or it is not whole.
Bytes readIcc(const Bytes &bytes) {
  jpeg_decompress_struct c;
  JumpError err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOut;
  err.pub.emit_message = quiet;
  JOCTET *icc = nullptr;
  unsigned int len = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return {};
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  const bool got = jpeg_read_icc_profile(&c, &icc, &len);
  jpeg_destroy_decompress(&c);
  Bytes out(got ? icc : nullptr, got ? icc + len : nullptr);
  free(icc);
  return out;
}

// An ICC profile in three APP2 pieces, Exif and XMP in APP1, two comments,
// an APP13 and a 300 dpi JFIF: the encoder writes APP1, APP2 and COM back
// unchanged in file order after its own JFIF marker, with the density.
TEST(JpegMarkers, KeptAndWrittenBackInOrder) {
  Bytes base = libjpegEncode(pattern(32, 24, 3), 32, 24, JCS_RGB, 3, JCS_YCbCr);
  ASSERT_EQ(base[3], 0xE0);
  base[13] = 1;  // JFIF density unit: dots per inch, 300 x 300
  base[14] = 0x01, base[15] = 0x2C, base[16] = 0x01, base[17] = 0x2C;
  std::vector<SavedMarker> kept;
  Bytes insert;
  auto add = [&](int code, const Bytes &body, bool keep) {
    const Bytes seg = segment(code, body);
    insert.insert(insert.end(), seg.begin(), seg.end());
    if (keep) kept.push_back({code, body});
  };
  Bytes exif = text(std::string("Exif\0\0MM\0*\0\0\0\10\0\1\1\22\0\3\0\0\0\1\0\6\0\0\0\0\0\0", 32));
  add(0xE1, exif, true);
  add(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41)), true);
  for (int piece = 1; piece <= 3; piece++) {
    Bytes icc = text(std::string("ICC_PROFILE\0", 12));
    icc.push_back(static_cast<unsigned char>(piece));
    icc.push_back(3);
    for (int i = 0; i < 20000; i++) icc.push_back(static_cast<unsigned char>(kt::hash32(i + piece * 20000)));
    add(0xE2, icc, true);
  }
  add(0xFE, text("first comment"), true);
  add(0xED, text("Photoshop 3.0"), false);
  add(0xFE, text("second comment"), true);
  const Bytes file = spliced(base, 20, insert);  // after the JFIF marker
  Image im = decode(file);
  ASSERT_NE(im, nullptr);
  EXPECT_TRUE(matchesLibjpeg(file));
  Image piped = kt::decodePipe(file, kroImageCreateFromJpeg);
  const Bytes out = kt::encode([&](FILE *f) { kroImageJpeg(im.get(), f, 95); });
  int unit = 0, density = 0;
  std::vector<SavedMarker> got = savedMarkers(out, &unit, &density);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].code, JPEG_APP0);
  got.erase(got.begin());
  EXPECT_EQ(got, kept);
  EXPECT_EQ(unit, 1);
  EXPECT_EQ(density, 300);
  EXPECT_EQ(kt::encode([&](FILE *f) { kroImageJpeg(piped.get(), f, 95); }), out);
}

// Past kJpegMaxKeptBytes (32 MiB) the rest are left out; the pixels decode.
TEST(JpegMarkers, KeptWithinTheBound) {
  const Bytes base = libjpegEncode(pattern(16, 16, 3), 16, 16, JCS_RGB, 3, JCS_YCbCr);
  Bytes insert;
  const size_t body = 65533, count = (size_t{32} << 20) / body + 3;
  for (size_t n = 0; n < count; n++) {
    Bytes b(body, static_cast<unsigned char>(n));
    const Bytes seg = segment(0xFE, b);
    insert.insert(insert.end(), seg.begin(), seg.end());
  }
  Image im = decode(spliced(base, 2, insert));
  ASSERT_NE(im, nullptr);
  const Bytes out = kt::encode([&](FILE *f) { kroImageJpeg(im.get(), f, 95); });
  const std::vector<SavedMarker> got = savedMarkers(out);
  ASSERT_EQ(got.size(), 1 + (size_t{32} << 20) / body);
  EXPECT_EQ(got.back().data, Bytes(body, static_cast<unsigned char>(got.size() - 2)));
}

// An ICC profile goes whole or not at all: one of 17 APP2 pieces after
// `before` bytes of comments, a short comment after it. Where the 32 MiB
// bound falls inside the profile, every piece is left out (a reader finds
// no profile in a part) and the comment after it, which fits, is kept.
TEST(JpegMarkers, IccProfileKeptWholeOrNotAtAll) {
  const Bytes base = libjpegEncode(pattern(16, 16, 3), 16, 16, JCS_RGB, 3, JCS_YCbCr);
  const size_t body = 65533, pieces = 17, bound = size_t{32} << 20;
  Bytes profile;
  for (size_t i = 0; i < pieces * (body - 14); i++)
    profile.push_back(static_cast<unsigned char>(kt::hash32(i)));
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "the profile fits" : "the bound falls inside the profile");
    const size_t before = fits ? bound - pieces * body - 100 : bound - 4 * body - 100;
    Bytes insert;
    auto add = [&](int code, const Bytes &b) {
      const Bytes seg = segment(code, b);
      insert.insert(insert.end(), seg.begin(), seg.end());
    };
    for (size_t done = 0; done < before; done += std::min(body, before - done))
      add(0xFE, Bytes(std::min(body, before - done), 'c'));
    for (size_t n = 0; n < pieces; n++) {
      Bytes piece = text(std::string("ICC_PROFILE\0", 12));
      piece.push_back(static_cast<unsigned char>(n + 1));
      piece.push_back(static_cast<unsigned char>(pieces));
      const auto at = profile.begin() + static_cast<std::ptrdiff_t>(n * (body - 14));
      piece.insert(piece.end(), at, at + static_cast<std::ptrdiff_t>(body - 14));
      add(0xE2, piece);
    }
    add(0xFE, text("after the profile"));
    Image im = decode(spliced(base, 2, insert));
    ASSERT_NE(im, nullptr);
    const Bytes out = kt::encode([&](FILE *f) { kroImageJpeg(im.get(), f, 95); });
    const std::vector<SavedMarker> got = savedMarkers(out);
    const size_t icc = static_cast<size_t>(
        std::count_if(got.begin(), got.end(), [](const SavedMarker &m) { return m.code == 0xE2; }));
    EXPECT_EQ(icc, fits ? pieces : 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (SavedMarker{0xFE, text("after the profile")}));
    EXPECT_EQ(readIcc(out), fits ? profile : Bytes());
  }
}

// ---- The memory ceiling ---------------------------------------------------------

// A 256x256 image is 256 KiB; a progressive 4:2:0 file also needs libjpeg's
// 192 KiB of coefficients (and a pipe 64 KiB of buffer), a baseline one
// nothing of that size. Refusals leave nothing counted: the same decode
// succeeds again and once the ceiling allows.
TEST(JpegMemory, CeilingCoversTheImageAndTheCoefficients) {
  const Bytes baseline = libjpegEncode(pattern(256, 256, 3), 256, 256, JCS_RGB, 3, JCS_YCbCr);
  const Bytes prog = libjpegEncode(pattern(256, 256, 3), 256, 256, JCS_RGB, 3, JCS_YCbCr, {}, true);
  struct {
    const char *ceiling;
    bool baseline, progressive;
  } cases[] = {{"200KiB", false, false}, {"400KiB", true, false}, {"600KiB", true, true}, {"", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ceiling);
    const kt::ScopedEnv env("KRO_MAX_MEMORY", c.ceiling);
    for (int twice = 0; twice < 2; twice++) {
      EXPECT_EQ(decode(baseline) != nullptr, c.baseline);
      EXPECT_EQ(decode(prog) != nullptr, c.progressive);
      EXPECT_EQ(kt::decodePipe(prog, kroImageCreateFromJpeg) != nullptr, c.progressive);
    }
  }
}

// Arithmetic-coded or Huffman files made by hand, with scans of no data:
// the arithmetic decoder reads zeros up to the next marker, which is legal.
Bytes handFrame(int sof, int side, int components) {
  Bytes b = {0xFF, 0xD8};
  Bytes dqt = {0};
  dqt.insert(dqt.end(), 64, 1);
  const Bytes q = segment(0xDB, dqt);
  b.insert(b.end(), q.begin(), q.end());
  const auto hi = static_cast<unsigned char>(side >> 8), lo = static_cast<unsigned char>(side);
  Bytes frame = {8, hi, lo, hi, lo, static_cast<unsigned char>(components)};
  for (int c = 0; c < components; c++)
    frame.insert(frame.end(), {static_cast<unsigned char>(c + 1), 0x11, 0});
  const Bytes f = segment(sof, frame);
  b.insert(b.end(), f.begin(), f.end());
  if (sof == 0xC0) {  // one DC and one AC table, each of a single 1-bit code for 0
    Bytes dht;
    for (const int cls : {0x00, 0x10}) {
      dht.push_back(static_cast<unsigned char>(cls));
      dht.push_back(1);
      dht.insert(dht.end(), 15, 0);
      dht.push_back(0);
    }
    const Bytes h = segment(0xC4, dht);
    b.insert(b.end(), h.begin(), h.end());
  }
  return b;
}
Bytes handScan(const std::vector<int> &ids, const Bytes &data) {
  Bytes body = {static_cast<unsigned char>(ids.size())};
  for (const int id : ids) body.insert(body.end(), {static_cast<unsigned char>(id), 0});
  body.insert(body.end(), {0, 63, 0});
  Bytes s = segment(0xDA, body);
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// The peak resident memory, in MiB, of a child that runs `fn` (its peak
// taken from where it starts).
long peakMiB(const std::function<void()> &fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
      fputs("5", f);  // restart the peak here
      fclose(f);
    }
    fn();
    long kib = 0;
    if (FILE *f = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
      fclose(f);
    }
    if (write(fds[1], &kib, sizeof kib) != sizeof kib) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long kib = -1 << 10;
  if (read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1 << 10;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return kib >> 10;
}

// What will be refused is refused before anything is allocated for the
// picture: a 16384x16384 (1 GiB) arithmetic file without EOI, a component
// that no scan covers, Huffman data too short for one bit per block, from a
// file or a pipe. What decodes costs its picture and a bounded margin.
TEST(JpegMemory, RefusedBeforeAllocatingDecodedForThePicture) {
  const Bytes eoi = {0xFF, 0xD9};
  const Bytes ariGrey = handFrame(0xC9, 16384, 1) + handScan({1}, {});
  const Bytes ariColour = handFrame(0xC9, 16384, 3) + handScan({1}, {}) + handScan({2}, {});
  const Bytes huffman = handFrame(0xC0, 16384, 1) + handScan({1}, Bytes(4096, 0x00));
  const struct {
    const char *name;
    Bytes bytes;
    bool decodes;
    long mostMiB;
  } cases[] = {
      {"arithmetic_without_eoi", ariGrey, false, 16},
      {"arithmetic_component_without_a_scan", ariColour + eoi, false, 16},
      {"huffman_data_short_of_the_blocks", huffman + eoi, false, 16},
      {"arithmetic_4096_with_eoi", handFrame(0xC9, 4096, 1) + handScan({1}, {}) + eoi, true, 64 + 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool pipe : {false, true}) {
      const long peak = peakMiB([&] {
        Image im = pipe ? kt::decodePipe(c.bytes, kroImageCreateFromJpeg) : decode(c.bytes);
        if ((im != nullptr) != c.decodes) _exit(3);
      });
      printf("%s%s: peak %ld MiB\n", c.name, pipe ? " (pipe)" : "", peak);
      EXPECT_GE(peak, 0) << "the verdict was wrong";
      if (!kt::kUnderSanitizer) {  // whose shadow memory dwarfs the rest
        EXPECT_LE(peak, c.mostMiB);
      }
    }
  }
}

// The encoder's row buffers count too: with the image alone at the ceiling
// the write fails and the output's close says so.
TEST(JpegMemory, EncodeFailsPastTheCeiling) {
  Image im = kt::makeTrueColor(1024, 16);
  const kt::TempDir dir;
  {
    const kt::ScopedEnv env("KRO_MAX_MEMORY", "64KiB");  // the image alone holds 64 KiB
    kroOutputPtr out = kroOutputOpen((dir / "a.jpg").c_str());
    ASSERT_NE(out, nullptr);
    kroImageJpeg(im.get(), kroOutputFile(out), 95);
    EXPECT_NE(kroOutputClose(out), 0);
  }
  const kt::ScopedEnv env("KRO_MAX_MEMORY", "1MiB");
  kroOutputPtr out = kroOutputOpen((dir / "b.jpg").c_str());
  ASSERT_NE(out, nullptr);
  kroImageJpeg(im.get(), kroOutputFile(out), 95);
  EXPECT_EQ(kroOutputClose(out), 0);
}

// Every byte of a small progressive file flipped, zeroed and set: whatever
// decodes is a whole opaque image of a sane size (ASan watches the rest).
TEST(JpegBadInput, MutatedBytes) {
  const auto good = libjpegEncode(pattern(40, 24, 3), 40, 24, JCS_RGB, 3, JCS_YCbCr, {}, true);
  ASSERT_FALSE(good.empty());
  for (size_t i = 0; i < good.size(); i++)
    for (const int op : {0, 1, 2}) {
      auto bytes = good;
      bytes[i] = op == 0 ? static_cast<unsigned char>(~bytes[i]) : op == 1 ? 0 : 0xFF;
      Image im = decode(bytes);
      if (!im) continue;
      ASSERT_TRUE(im->trueColor);
      ASSERT_LE(static_cast<int64_t>(im->sx) * im->sy, int64_t{65535} * 65535);
      ASSERT_EQ(kroTrueColorGetAlpha(kroImageGetPixel(im.get(), im->sx - 1, im->sy - 1)), 0);
    }
}

TEST(JpegBadInput, SizeOverTheLimitsIsRefusedBeforeDecoding) {
  // SOF0 of testorig.jpg patched to 65535 x 65535: over KRO_MAX_PIXELS.
  auto bytes = kt::readFile(kData + "testorig.jpg");
  size_t sof = 0;
  for (size_t i = 0; i + 9 < bytes.size(); i++)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, 0u);
  for (int k : {5, 6, 7, 8}) bytes[sof + k] = 0xFF;
  EXPECT_EQ(decode(bytes), nullptr);
}

// ---- Encoding ---------------------------------------------------------------

struct Sampling {
  int h, v;
};
Sampling lumaSampling(const std::vector<unsigned char> &bytes) {
  jpeg_decompress_struct c;
  JumpError err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOut;
  Sampling s{0, 0};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return s;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c, TRUE);
  s = {c.comp_info[0].h_samp_factor, c.comp_info[0].v_samp_factor};
  jpeg_destroy_decompress(&c);
  return s;
}

double meanError(kroImagePtr a, kroImagePtr b) {
  double sum = 0;
  for (int y = 0; y < a->sy; y++)
    for (int x = 0; x < a->sx; x++) {
      const int p = kroImageGetPixel(a, x, y), q = kroImageGetPixel(b, x, y);
      sum += std::abs(kroTrueColorGetRed(p) - kroTrueColorGetRed(q)) +
             std::abs(kroTrueColorGetGreen(p) - kroTrueColorGetGreen(q)) +
             std::abs(kroTrueColorGetBlue(p) - kroTrueColorGetBlue(q));
    }
  return sum / (3.0 * a->sx * a->sy);
}

TEST(JpegEncode, QualityChromaSamplingAndFidelity) {
  Image src = kt::makeTrueColor(67, 41);
  struct {
    int quality;
    Sampling luma;
    double maxError;
  } cases[] = {{95, {1, 1}, 4.0}, {90, {1, 1}, 6.0}, {89, {2, 2}, 14.0}, {-1, {2, 2}, 16.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quality);
    const auto bytes = kt::encode([&](FILE *f) { kroImageJpeg(src.get(), f, c.quality); });
    const Sampling s = lumaSampling(bytes);
    EXPECT_EQ(s.h, c.luma.h);
    EXPECT_EQ(s.v, c.luma.v);
    Image back = decode(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_LT(meanError(src.get(), back.get()), c.maxError);
    EXPECT_TRUE(matchesLibjpeg(bytes));
  }
}

TEST(JpegEncode, PaletteImagesGoThroughTheirPalette) {
  Image pal = kt::makePalette(40, 30, 16);
  Image asTrue(kroImageCreateTrueColor(40, 30));
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++) {
      const int i = kroImageGetPixel(pal.get(), x, y);
      kroImageSetPixel(asTrue.get(), x, y, kroTrueColorAlpha(pal->red[i], pal->green[i], pal->blue[i], 0));
    }
  EXPECT_EQ(kt::encode([&](FILE *f) { kroImageJpeg(pal.get(), f, 95); }),
            kt::encode([&](FILE *f) { kroImageJpeg(asTrue.get(), f, 95); }));
}

TEST(JpegEncode, AlphaIsIgnored) {
  Image opaque = kt::makeTrueColor(20, 20, false), translucent = kt::makeTrueColor(20, 20, false);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 20; x++)
      kroImageSetPixel(translucent.get(), x, y, kroImageGetPixel(opaque.get(), x, y) | (x << 24));
  EXPECT_EQ(kt::encode([&](FILE *f) { kroImageJpeg(opaque.get(), f, 95); }),
            kt::encode([&](FILE *f) { kroImageJpeg(translucent.get(), f, 95); }));
}

TEST(JpegEncode, FailuresShowInTheOutput) {
  kt::TempDir dir;
  Image im = kt::makeTrueColor(64, 64);
  // A full device: the write fails, the close says so.
  kroOutputPtr full = kroOutputOpen("/dev/full");
  ASSERT_NE(full, nullptr);
  kroImageJpeg(im.get(), kroOutputFile(full), 95);
  EXPECT_NE(kroOutputClose(full), 0);
  // No image: nothing to write, and the close reports it; the old file stays.
  kt::writeFile(dir / "old.jpg", {'o', 'l', 'd'});
  kroOutputPtr out = kroOutputOpen((dir / "old.jpg").c_str());
  ASSERT_NE(out, nullptr);
  kroImageJpeg(nullptr, kroOutputFile(out), 95);
  EXPECT_NE(kroOutputClose(out), 0);
  EXPECT_EQ(kt::readFile(dir / "old.jpg"), (std::vector<unsigned char>{'o', 'l', 'd'}));
  kroImageJpeg(im.get(), nullptr, 95);  // no stream: no crash
}

}  // namespace
