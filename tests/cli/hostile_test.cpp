// Every tool against hostile input and a hostile file system: bombs, full
// disks, missing and read-only directories, special files as input, and
// damaged copies of small files of each format. Whatever happens, the tool
// answers with its own message and status, and every file that stood
// before is byte for byte as it was, with nothing left beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

const std::string kData = KRO_TEST_DATA;
// Long enough for a sanitizer build on a busy machine; a hang is a failure.
constexpr int kTimeoutMs = 60000;

using Bytes = std::vector<unsigned char>;

enum class Fmt { Png, Kro, Kro2, Jpeg, Gif, None };

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// ---- The tools and how each one answers ----------------------------------

struct Tool {
  const char *name;
  const char *path;
  Fmt reads;   // the input whose bytes the cases damage
  Fmt writes;  // the image it writes, None for a report only
  // The command line for input `in` and output `out` (both names as given).
  std::vector<std::string> (*args)(const std::string &in, const std::string &out);
  bool inPlace;            // the output is the input file itself
  std::string afterOpen;   // standard output once the input is open
  std::string notDecoded;  // %i: the input as named
  int notDecodedStatus;
  std::string noOutput;    // %o: the output as named; %t: imagemeta's temporary name
  int noOutputStatus;
  std::string written;     // standard output of a finished run, after afterOpen
  bool anyVerdict = false; // imagematch: any verdict line counts as a finished run
  const char *other = nullptr;     // a second input the command line names, from tests/data
  const char *otherName = nullptr; // its name in the case directory
  const char *outputSeed = nullptr;  // the output's old content, from tests/data; else "old\n"
  std::string script = "";  // standard input
};
void PrintTo(const Tool *t, std::ostream *os) { *os << t->name; }

const Tool kUnchunk{"unchunk", TOOL_UNCHUNK, Fmt::Kro2, Fmt::Png,
                    [](const std::string &in, const std::string &out) {
                      return std::vector<std::string>{in, out};
                    },
                    false, "", "Input is not in KRO2 format!\n", 1,
                    "Output file cannot be written to!\n", 1, ""};
const Tool kUnchunkRegion{"unchunk_region", TOOL_UNCHUNK, Fmt::Kro2, Fmt::Png,
                          [](const std::string &in, const std::string &out) {
                            return std::vector<std::string>{in, out, "1", "1", "90", "90"};
                          },
                          false, "", "Input is not in KRO2 format!\n", 1,
                          "Output file cannot be written to!\n", 1, ""};
const Tool kCutout{"cutout", TOOL_CUTOUT, Fmt::Kro2, Fmt::Png,
                   [](const std::string &in, const std::string &out) {
                     return std::vector<std::string>{in, out, "0", "0", "64", "64"};
                   },
                   false, "Extracting from (0, 0), size is 64x64\n", "Input is not in KRO2 format!\n",
                   1, "Output file cannot be written to!\n", 1, ""};
const Tool kEnchunk{"enchunk", TOOL_ENCHUNK, Fmt::Png, Fmt::Kro2,
                    [](const std::string &in, const std::string &out) {
                      return std::vector<std::string>{in, out, "16", "2"};
                    },
                    false, "", "Input is not in PNG format!\n", 1,
                    "Output file cannot be written to!\n", 1, ""};
const Tool kPlainout{"plainout", TOOL_PLAINOUT, Fmt::Kro, Fmt::Png,
                     [](const std::string &in, const std::string &out) {
                       return std::vector<std::string>{in, out};
                     },
                     false, "", "Input is not in KRO format!\n", 1,
                     "Output file cannot be written to!\n", 1, ""};

const Tool kRecolor{"recolor", TOOL_RECOLOR, Fmt::Kro2, Fmt::Kro2,
                    [](const std::string &in, const std::string &) {
                      return std::vector<std::string>{"pal.kro2", in};
                    },
                    true, "", "Input is not in KRO2 format!\n", 1,
                    "Output file cannot be written to!\n", 1, "", false,
                    "good/pal_raw.kro2", "pal.kro2"};
const Tool kRecolorPalette{"recolor_palette", TOOL_RECOLOR, Fmt::Kro2, Fmt::Kro2,
                           [](const std::string &in, const std::string &out) {
                             return std::vector<std::string>{in, out};
                           },
                           false, "", "Palette is not in KRO2 format!\n", 1,
                           "Output file cannot be written to!\n", 1, "", false,
                           nullptr, nullptr, "good/pal_raw.kro2"};
const Tool kAnnotate{"annotate", TOOL_ANNOTATE, Fmt::Jpeg, Fmt::Jpeg,
                     [](const std::string &in, const std::string &out) {
                       return std::vector<std::string>{in, out};
                     },
                     false, "", "%i did not load properly\n", 3, "Cannot create %o\n", 5, ""};
const Tool kImagemeta{"imagemeta", TOOL_IMAGEMETA, Fmt::Png, Fmt::Png,
                      [](const std::string &in, const std::string &) {
                        return std::vector<std::string>{"-i", "y", in};
                      },
                      true, "", "Error: %i is not a valid PNG file.\n", 1,
                      "Unable to write to %t -- exiting\n", 1, ""};
const Tool kImagematch{"imagematch", TOOL_IMAGEMATCH, Fmt::Gif, Fmt::None,
                       [](const std::string &in, const std::string &) {
                         return std::vector<std::string>{in, "ref.gif"};
                       },
                       false, "", "Input is not in GIF format!\n", 1, "", 1, "", true,
                       "gif/treescap.gif", "ref.gif"};
const Tool kImagematchSecond{"imagematch_second", TOOL_IMAGEMATCH, Fmt::Gif, Fmt::None,
                             [](const std::string &in, const std::string &) {
                               return std::vector<std::string>{"ref.gif", in};
                             },
                             false, "", "Input 2 is not in GIF format!\n", 1, "", 1, "", true,
                             "gif/treescap.gif", "ref.gif"};

const Tool *const kTools[] = {&kUnchunk,  &kUnchunkRegion, &kCutout,   &kEnchunk,
                              &kPlainout, &kRecolor,       &kRecolorPalette, &kAnnotate,
                              &kImagemeta, &kImagematch,   &kImagematchSecond};

const char *extension(Fmt f) {
  switch (f) {
    case Fmt::Png: return ".png";
    case Fmt::Kro: return ".kro";
    case Fmt::Kro2: return ".kro2";
    case Fmt::Jpeg: return ".jpg";
    case Fmt::Gif: return ".gif";
    case Fmt::None: break;
  }
  return "";
}

kt::Image decodeFile(const std::string &path, Fmt f) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return nullptr;
  kroImagePtr im = nullptr;
  switch (f) {
    case Fmt::Png: im = kroImageCreateFromPng(in); break;
    case Fmt::Kro: im = kroImageCreateFromKro(in); break;
    case Fmt::Kro2: im = kroImageCreateFromKro2(in); break;
    case Fmt::Jpeg: im = kroImageCreateFromJpeg(in); break;
    case Fmt::Gif: im = kroImageCreateFromGif(in); break;
    case Fmt::None: break;
  }
  fclose(in);
  return kt::Image(im);
}

// A small good file of each format, a few hundred bytes, so that a case can
// damage it at every offset.
Bytes smallFile(Fmt f) {
  switch (f) {
    case Fmt::Png: return kt::readFile(kData + "/pngsuite/basn3p02.png");
    case Fmt::Kro: return kt::readFile(kData + "/good/pal.kro");
    case Fmt::Kro2: return kt::readFile(kData + "/good/rgba.kro2");
    case Fmt::Jpeg: {
      // 9x7 at quality 50: headers and two MCU rows, 600 bytes.
      const kt::Image im = kt::makeTrueColor(9, 7, false, 5);
      return kt::encode([&](FILE *out) { kroImageJpeg(im.get(), out, 50); });
    }
    case Fmt::Gif: return kt::readFile(kData + "/gif/treescap.gif");
    case Fmt::None: break;
  }
  return {};
}

// A noisy 96x96 picture in each format: its outputs are tens of kilobytes,
// more than the room left on a nearly full disk.
Bytes largeFile(Fmt f) {
  if (f == Fmt::Gif) return smallFile(f);  // no GIF encoder; imagematch writes nothing
  const kt::Image im = kt::makeTrueColor(96, 96, true, 11);
  return kt::encode([&](FILE *out) {
    if (f == Fmt::Png) kroImagePng(im.get(), out);
    if (f == Fmt::Kro) kroImageKro(im.get(), out);
    if (f == Fmt::Kro2) kroImageKro2(im.get(), out, 32, KRO2_FMT_COMPRESSED);
    if (f == Fmt::Jpeg) kroImageJpeg(im.get(), out, 95);
  });
}

// ---- One case: run, then check the answer and the directory ---------------

enum class Outcome { Written, NotDecoded, NoOutput };

struct Case {
  const Tool *toolp;
  const Tool &tool() const { return *toolp; }
  std::string dir;     // where it runs; names below are relative to it
  std::string input;   // as named on the command line
  std::string output;  // as named; the input itself for a tool that works in place
  kt::RunOptions opt;
};

Case makeCase(const Tool &tool, const std::string &dir, const std::string &input,
              const std::string &output) {
  Case c{&tool, dir, input, tool.inPlace ? input : output, {}};
  c.opt.cwd = dir;
  c.opt.timeoutMs = kTimeoutMs;
  c.opt.input = tool.script;
  return c;
}

kt::RunResult run(const Case &c) { return kt::runTool(c.tool().path, c.tool().args(c.input, c.output), c.opt); }

std::string expectedErr(const Case &c, Outcome o, const kt::RunResult &r) {
  if (o == Outcome::NotDecoded) return replaceAll(c.tool().notDecoded, "%i", c.input);
  if (o == Outcome::NoOutput)
    return replaceAll(replaceAll(c.tool().noOutput, "%o", c.output), "%t",
                      "imagemeta.tmp" + std::to_string(r.pid));
  return "";
}

int expectedStatus(const Case &c, Outcome o) {
  return o == Outcome::NotDecoded ? c.tool().notDecodedStatus
         : o == Outcome::NoOutput ? c.tool().noOutputStatus
                                  : 0;
}

// What the run did, judged against the directory as it was before; `allowed`
// lists the outcomes the case accepts. A written output must decode.
::testing::AssertionResult answered(const Case &c, const kt::RunResult &r, const kt::Snapshot &before,
                                    std::initializer_list<Outcome> allowed) {
  if (r.timedOut) return ::testing::AssertionFailure() << "hung, killed after " << kTimeoutMs << " ms";
  for (Outcome o : allowed) {
    const std::string out = c.tool().afterOpen + (o == Outcome::Written ? c.tool().written : "");
    const bool verdict = o == Outcome::Written && c.tool().anyVerdict;
    if (r.status != expectedStatus(c, o) || r.err != expectedErr(c, o, r)) continue;
    if (verdict ? r.out.rfind("%imagematch: ", 0) != 0 : r.out != out) continue;
    const kt::Snapshot after = kt::snapshot(c.dir);
    kt::Snapshot expected = before;
    if (o == Outcome::Written && c.tool().writes != Fmt::None) {
      const std::string outPath = c.output[0] == '/' ? c.output : c.dir + "/" + c.output;
      if (!decodeFile(outPath, c.tool().writes))
        return ::testing::AssertionFailure() << "the output does not decode\n" << r;
      if (after.count(c.output)) expected[c.output] = after.at(c.output);
    }
    if (after != expected) {
      std::string diff;
      for (const auto &[name, what] : after)
        if (!expected.count(name) || expected.at(name) != what) diff += "  now " + name + ": " + what + "\n";
      for (const auto &[name, what] : expected)
        if (!after.count(name)) diff += "  gone " + name + ": " + what + "\n";
      return ::testing::AssertionFailure() << "the directory changed:\n" << diff << r;
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not an allowed answer:\n" << r;
}

// The case directory: the input under its name and an old output that a
// failed run must leave alone.
void stage(const Case &c, const Bytes &input) {
  kt::writeFile(c.dir + "/" + c.input, input);
  const Tool &t = c.tool();
  if (t.other) kt::writeFile(c.dir + "/" + t.otherName, kt::readFile(kData + "/" + t.other));
  if (!t.inPlace && t.writes != Fmt::None && c.output.find('/') == std::string::npos)
    kt::writeFile(c.dir + "/" + c.output,
                  t.outputSeed ? kt::readFile(kData + "/" + t.outputSeed) : Bytes{'o', 'l', 'd', '\n'});
}

// ---- Damaged input: truncation, bit flips, boundary values ---------------

class Damaged : public ::testing::TestWithParam<const Tool *> {
 protected:
  // Runs the tool on `bytes`; it either converts them or refuses them.
  void expectHandled(const Bytes &bytes, const std::string &what) {
    const Tool &tool = *GetParam();
    const kt::TempDir dir;
    const Case c = makeCase(tool, dir.path(), std::string("in") + extension(tool.reads),
                            std::string("out") + extension(tool.writes));
    stage(c, bytes);
    const kt::Snapshot before = kt::snapshot(dir.path());
    const kt::RunResult r = run(c);
    EXPECT_TRUE(answered(c, r, before, {Outcome::NotDecoded, Outcome::Written})) << what;
  }
};

TEST_P(Damaged, TruncatedAtEveryOffset) {
  const Bytes good = smallFile(GetParam()->reads);
  ASSERT_FALSE(good.empty());
  for (size_t n = 0; n < good.size(); n++)
    expectHandled(Bytes(good.begin(), good.begin() + static_cast<long>(n)),
                  "truncated to " + std::to_string(n) + " bytes");
}

TEST_P(Damaged, RandomBitFlips) {
  const Bytes good = smallFile(GetParam()->reads);
  ASSERT_FALSE(good.empty());
  std::mt19937 rng(20261221);
  for (int round = 0; round < 64; round++) {
    Bytes bytes = good;
    std::string what = "bits flipped:";
    for (int k = 0, flips = 1 + round % 4; k < flips; k++) {
      const size_t at = rng() % bytes.size();
      const int bit = static_cast<int>(rng() % 8);
      bytes[at] ^= static_cast<unsigned char>(1 << bit);
      what += " " + std::to_string(at) + "." + std::to_string(bit);
    }
    expectHandled(bytes, what);
  }
}

struct Field {
  const char *name;
  size_t offset;
  int size;  // bytes
  bool littleEndian;
};

// The header fields of the small file of each format.
std::vector<Field> headerFields(Fmt f, const Bytes &b) {
  switch (f) {
    case Fmt::Png:
      return {{"width", 16, 4, false}, {"height", 20, 4, false}, {"depth", 24, 1, false},
              {"colour type", 25, 1, false}, {"compression", 26, 1, false},
              {"filter", 27, 1, false}, {"interlace", 28, 1, false},
              {"second chunk length", 33, 4, false}};
    case Fmt::Kro:
      return {{"version", 8, 2, false}, {"kind", 10, 1, false}, {"reserved", 11, 1, false},
              {"width", 12, 4, false}, {"height", 16, 4, false}, {"flags", 20, 4, false},
              {"transparent", 24, 4, false}, {"colorsTotal", 28, 2, false},
              {"reserved 2", 30, 2, false}};
    case Fmt::Kro2: {
      const size_t index = 36 + 4 * ((size_t{b[32]} << 8) | b[33]);
      return {{"version", 8, 2, false}, {"kind", 10, 1, false}, {"format", 11, 1, false},
              {"width", 12, 4, false}, {"height", 16, 4, false}, {"chunk side", 20, 4, false},
              {"flags", 24, 4, false}, {"transparent", 28, 4, false},
              {"colorsTotal", 32, 2, false}, {"reserved", 34, 2, false},
              {"chunk 0 offset", index, 8, false}, {"chunk 0 length", index + 8, 4, false},
              {"chunk 1 offset", index + 12, 8, false}, {"chunk 1 length", index + 20, 4, false}};
    }
    case Fmt::Jpeg: {
      // The frame header (SOF0) and the first scan header (SOS).
      std::vector<Field> fields;
      for (size_t at = 2; at + 4 < b.size() && b[at] == 0xFF;) {
        const int marker = b[at + 1];
        if (marker == 0xC0)
          fields.insert(fields.end(), {{"precision", at + 4, 1, false}, {"height", at + 5, 2, false},
                                       {"width", at + 7, 2, false}, {"components", at + 9, 1, false},
                                       {"sampling", at + 11, 1, false}, {"quant table", at + 12, 1, false}});
        if (marker == 0xDA) {
          fields.insert(fields.end(), {{"scan components", at + 4, 1, false},
                                       {"scan tables", at + 6, 1, false},
                                       {"spectral end", at + 4 + 2 * size_t{b[at + 4]} + 2, 1, false}});
          break;
        }
        fields.push_back({"segment length", at + 2, 2, false});
        at += 2 + ((size_t{b[at + 2]} << 8) | b[at + 3]);
      }
      return fields;
    }
    case Fmt::Gif: {
      // The screen descriptor and the first image descriptor, past the
      // global colour table and any extensions.
      std::vector<Field> fields = {{"screen width", 6, 2, true}, {"screen height", 8, 2, true},
                                   {"screen flags", 10, 1, true}};
      size_t at = 13 + ((b[10] & 0x80) ? 3 * (size_t{2} << (b[10] & 7)) : 0);
      while (at + 2 < b.size() && b[at] == 0x21) {
        at += 2;
        while (at < b.size() && b[at]) at += 1 + size_t{b[at]};
        at++;
      }
      if (at + 11 <= b.size() && b[at] == 0x2C)
        fields.insert(fields.end(), {{"left", at + 1, 2, true}, {"top", at + 3, 2, true},
                                     {"width", at + 5, 2, true}, {"height", at + 7, 2, true},
                                     {"image flags", at + 9, 1, true}, {"code size", at + 10, 1, true}});
      return fields;
    }
    default:
      return {};
  }
}

void put(Bytes &b, const Field &f, uint64_t v) {
  for (int i = 0; i < f.size; i++) {
    const int shift = 8 * (f.littleEndian ? i : f.size - 1 - i);
    b[f.offset + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> shift);
  }
}

// A PNG whose IHDR was edited gets its CRC mended, so the edit reaches the
// decoder instead of the checksum test.
void mendIhdrCrc(Fmt f, Bytes &b) {
  if (f != Fmt::Png || b.size() < 33) return;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; i++) {
    crc ^= b[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; i++) b[29 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
}

TEST_P(Damaged, BoundaryValuesInHeaderFields) {
  const Fmt fmt = GetParam()->reads;
  const Bytes good = smallFile(fmt);
  const std::vector<Field> fields = headerFields(fmt, good);
  ASSERT_FALSE(fields.empty());
  for (const Field &f : fields) {
    ASSERT_LE(f.offset + static_cast<size_t>(f.size), good.size()) << f.name;
    const uint64_t top = f.size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.size)) - 1;
    // 0, 1, the largest signed, the largest unsigned, the most negative and -2.
    for (const uint64_t v : {uint64_t{0}, uint64_t{1}, top >> 1, top, (top >> 1) + 1, top - 1}) {
      Bytes bytes = good;
      put(bytes, f, v);
      mendIhdrCrc(fmt, bytes);
      expectHandled(bytes, std::string(f.name) + " = " + std::to_string(v));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTools, Damaged, ::testing::ValuesIn(kTools),
                         [](const auto &info) { return std::string(info.param->name); });

// A font file, damaged the same ways: annotate draws with it or answers
// with the library's font error, and leaves the output alone.
class DamagedFont : public ::testing::Test {
 protected:
  void expectHandled(const Bytes &font, const std::string &what) {
    const kt::TempDir dir;
    Case c = makeCase(kAnnotate, dir.path(), "in.jpg", "out.jpg");
    c.opt.input = "font " + dir.path() + "/in.ttf\ntext Ab\n";
    stage(c, smallFile(Fmt::Jpeg));
    kt::writeFile(dir / "in.ttf", font);
    const kt::Snapshot before = kt::snapshot(dir.path());
    const kt::RunResult r = run(c);
    if (r.status == 7) {
      EXPECT_EQ(r.err, "font error at line 2: cannot read the font file\n") << what;
      EXPECT_EQ(kt::snapshot(dir.path()), before) << what;
    } else {
      EXPECT_TRUE(answered(c, r, before, {Outcome::Written})) << what;
    }
  }
};

const char *const kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST_F(DamagedFont, TruncatedBitFlippedAndBoundaryTableRecords) {
  const Bytes good = kt::readFile(kFontFile);
  if (good.size() < 1024) GTEST_SKIP() << kFontFile << " is not installed";
  // Cut inside the header and table directory, then at 40 places across.
  std::vector<size_t> cuts;
  for (size_t n = 0; n < 12 + 16 * 24 && n < good.size(); n += n < 12 ? 1 : 16) cuts.push_back(n);
  for (size_t k = 1; k <= 40; k++) cuts.push_back(good.size() * k / 41);
  for (size_t n : cuts)
    expectHandled(Bytes(good.begin(), good.begin() + static_cast<long>(n)),
                  "truncated to " + std::to_string(n) + " bytes");

  std::mt19937 rng(1221);
  for (int round = 0; round < 48; round++) {
    Bytes bytes = good;
    // Mostly in the first 4 KiB: the directory and the small tables.
    const size_t span = round % 3 ? 4096 : bytes.size();
    for (int k = 0; k <= round % 3; k++) bytes[rng() % span] ^= static_cast<unsigned char>(1 << (rng() % 8));
    expectHandled(bytes, "bit flips, round " + std::to_string(round));
  }

  const size_t tables = (size_t{good[4]} << 8) | good[5];
  for (size_t t = 0; t < tables && 12 + 16 * t + 16 <= good.size(); t++) {
    const std::string tag(good.begin() + static_cast<long>(12 + 16 * t),
                          good.begin() + static_cast<long>(12 + 16 * t + 4));
    for (const Field &f : {Field{"offset", 12 + 16 * t + 8, 4, false}, Field{"length", 12 + 16 * t + 12, 4, false}})
      for (const uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x7FFFFFFF}, uint64_t{0xFFFFFFFF},
                               uint64_t{0x80000000}, uint64_t{0xFFFFFFFE}}) {
        Bytes bytes = good;
        put(bytes, f, v);
        expectHandled(bytes, tag + " " + f.name + " = " + std::to_string(v));
      }
  }
}

// ---- Faults of the file system and special files, one table --------------

// A small file system of its own, as full as asked, unmounted at the end.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string &dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  ~Tmpfs() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs &) = delete;
  Tmpfs &operator=(const Tmpfs &) = delete;
  bool ok() const { return ok_; }
  // Leaves `room` bytes free.
  void fill(size_t room) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir_.c_str(), &vfs), 0);
    const size_t avail = static_cast<size_t>(vfs.f_bavail) * vfs.f_bsize;
    ASSERT_GE(avail, room);
    kt::writeFile(dir_ + "/filler", Bytes(avail - room, 'f'));
  }
  void readOnly() { ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0); }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Opens the FIFO for writing once the tool has opened it for reading, sends
// `payload` and closes; gives up when told to stop (the tool never opened it).
class FifoWriter {
 public:
  FifoWriter(const std::string &path, Bytes payload)
      : thread_([this, path, payload = std::move(payload)] {
          signal(SIGPIPE, SIG_IGN);
          int fd = -1;
          while (!stop_ && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            usleep(1000);
          if (fd < 0) return;
          fcntl(fd, F_SETFL, 0);
          for (size_t at = 0; at < payload.size();) {
            const ssize_t n = write(fd, payload.data() + at, payload.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          close(fd);
        }) {}
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Fault {
  DiskFull,         // a full file system partway through the write
  DiskFullLinked,   // the same, the old output having a second hard link
  FileSizeLimit,    // RLIMIT_FSIZE partway through the write
  DevFull,          // the output is /dev/full
  MissingDir,       // the output's directory does not exist
  ReadOnlyDir,      // the output's directory is on a read-only file system
  InputDirectory,   // the input is a directory
  FifoGarbage,      // the input is a FIFO whose writer sends garbage and closes
  FifoEmpty,        // the input is a FIFO whose writer closes at once
  FifoImage,        // the input is a FIFO whose writer sends a good image
};

struct FaultRow {
  const Tool *tool;
  Fault fault;
  const char *name;
  Outcome outcome;
};

void PrintTo(const FaultRow &row, std::ostream *os) { *os << row.tool->name << "_" << row.name; }

std::vector<FaultRow> faultRows() {
  const struct {
    Fault fault;
    const char *name;
    Outcome outcome;
    bool needsOutput;  // a fault of the output: not for a tool that writes none
  } faults[] = {
      {Fault::DiskFull, "disk_full", Outcome::NoOutput, true},
      {Fault::DiskFullLinked, "disk_full_hard_linked", Outcome::NoOutput, true},
      {Fault::FileSizeLimit, "file_size_limit", Outcome::NoOutput, true},
      {Fault::DevFull, "dev_full", Outcome::NoOutput, true},
      {Fault::MissingDir, "missing_dir", Outcome::NoOutput, true},
      {Fault::ReadOnlyDir, "read_only_dir", Outcome::NoOutput, true},
      {Fault::InputDirectory, "input_directory", Outcome::NotDecoded, false},
      {Fault::FifoGarbage, "fifo_garbage", Outcome::NotDecoded, false},
      {Fault::FifoEmpty, "fifo_empty", Outcome::NotDecoded, false},
      {Fault::FifoImage, "fifo_image", Outcome::Written, false},
  };
  std::vector<FaultRow> rows;
  for (const Tool *tool : kTools)
    for (const auto &f : faults) {
      if (f.needsOutput && tool->writes == Fmt::None) continue;
      // /dev/full, a FIFO or a missing directory cannot stand where a tool
      // writes that also reads what it writes over.
      const bool readsOutput = tool->inPlace || tool->outputSeed;
      if (readsOutput && (f.fault == Fault::DevFull || f.fault == Fault::MissingDir)) continue;
      if (tool->inPlace && f.fault == Fault::FifoImage) continue;
      rows.push_back({tool, f.fault, f.name, f.outcome});
    }
  return rows;
}

class Faults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(Faults, AnswerAndFilesLeftAlone) {
  const FaultRow &row = GetParam();
  const Tool &tool = *row.tool;
  const kt::TempDir dir;
  const std::string in = std::string("in") + extension(tool.reads);
  std::string out = std::string("out") + extension(tool.writes);
  std::unique_ptr<Tmpfs> fs;
  std::unique_ptr<FifoWriter> writer;
  std::string where = dir.path();  // the directory the output lands in

  if (row.fault == Fault::DiskFull || row.fault == Fault::DiskFullLinked ||
      row.fault == Fault::ReadOnlyDir) {
    fs = std::make_unique<Tmpfs>(dir / "fs");
    if (!fs->ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    where = dir / "fs";
  }
  Case c = makeCase(tool, where, in, out);
  if (row.fault == Fault::MissingDir) c = makeCase(tool, where, in, "missing/" + out);
  if (row.fault == Fault::DevFull) c = makeCase(tool, where, in, "/dev/full");
  stage(c, largeFile(tool.reads));

  switch (row.fault) {
    case Fault::DiskFullLinked:
      // A file with two names cannot be replaced by a rename without
      // parting them, so the new content has to be copied in place.
      // Room for two pages of it: the copy starts and cannot finish
      // (recolor's small palette target would fit: no room for it).
      ASSERT_EQ(link((where + "/" + c.output).c_str(), (where + "/other-name").c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(fs->fill(tool.outputSeed ? 0 : 8192));
      break;
    case Fault::DiskFull:
      ASSERT_NO_FATAL_FAILURE(fs->fill(0));
      break;
    case Fault::FileSizeLimit:
      c.opt.maxFileBytes = 100;
      break;
    case Fault::ReadOnlyDir:
      ASSERT_NO_FATAL_FAILURE(fs->readOnly());
      break;
    case Fault::InputDirectory:
      unlink((where + "/" + in).c_str());
      ASSERT_EQ(mkdir((where + "/" + in).c_str(), 0755), 0);
      break;
    case Fault::FifoGarbage:
    case Fault::FifoEmpty:
    case Fault::FifoImage: {
      const Bytes payload = row.fault == Fault::FifoImage ? largeFile(tool.reads)
                            : row.fault == Fault::FifoGarbage
                                ? Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'}
                                : Bytes{};
      unlink((where + "/" + in).c_str());
      ASSERT_EQ(mkfifo((where + "/" + in).c_str(), 0644), 0);
      writer = std::make_unique<FifoWriter>(where + "/" + in, payload);
      break;
    }
    default:
      break;
  }
  const kt::Snapshot before = kt::snapshot(where);
  const kt::RunResult r = run(c);
  writer.reset();
  EXPECT_TRUE(answered(c, r, before, {row.outcome}));
}

INSTANTIATE_TEST_SUITE_P(AllTools, Faults, ::testing::ValuesIn(faultRows()),
                         [](const auto &info) {
                           return std::string(info.param.tool->name) + "_" + info.param.name;
                         });

// imagemeta's one output that is no file: the rewritten PNG on standard
// output, here a full device.
TEST(Faults, ImagemetaStandardOutputOnFullDevice) {
  const kt::TempDir dir;
  const Bytes png = smallFile(Fmt::Png);
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.input.assign(png.begin(), png.end());
  opt.timeoutMs = kTimeoutMs;
  opt.stdoutFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(opt.stdoutFd, 0);
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMETA, {"-i", "y", "-"}, opt);
  close(opt.stdoutFd);
  EXPECT_EQ(r.err, "Unable to write to standard output -- exiting\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(kt::snapshot(dir.path()).empty());
}

// ---- Bombs: small files that claim or inflate to far more ----------------

struct Bomb {
  const char *name;
  const Tool *tool;
  const char *file;  // in tests/data/bombs; nullptr: the small good file of the format
  bool viaFifo;      // fed through a FIFO, so the decoder cannot see the file's size
  Outcome outcome;
  std::string script = "";     // annotate's standard input; %b stands for tests/data/bombs
  const char *err = nullptr;   // a message of its own instead of the outcome's
  int status = 0;
};

void PrintTo(const Bomb &b, std::ostream *os) { *os << b.name; }

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

const Bomb kBombs[] = {
    {"png_dims_2g", &kEnchunk, "png_dims_2g.png", false, Outcome::NotDecoded},
    {"png_dims_2g_imagemeta", &kImagemeta, "png_dims_2g.png", false, Outcome::NotDecoded},
    {"png_max_pixels_four_rows", &kEnchunk, "png_max_pixels.png", false, Outcome::NotDecoded},
    {"png_max_pixels_four_rows_fifo", &kEnchunk, "png_max_pixels.png", true, Outcome::NotDecoded},
    {"png_max_pixels_four_rows_imagemeta", &kImagemeta, "png_max_pixels.png", false, Outcome::NotDecoded},
    {"png_idat_inflates_32mib", &kEnchunk, "png_inflate_bomb.png", false, Outcome::NotDecoded},
    {"png_idat_inflates_32mib_imagemeta", &kImagemeta, "png_inflate_bomb.png", false, Outcome::NotDecoded},
    {"png_chunk_claims_2g", &kEnchunk, "png_huge_chunk.png", false, Outcome::NotDecoded},
    {"kro_claims_1gib", &kPlainout, "kro_huge.kro", false, Outcome::NotDecoded},
    {"kro_claims_1gib_fifo", &kPlainout, "kro_huge.kro", true, Outcome::NotDecoded},
    {"kro2_index_of_2pow20_chunks", &kUnchunk, "kro2_index_bomb.kro2", false, Outcome::NotDecoded},
    {"kro2_index_of_2pow20_chunks_region", &kCutout, "kro2_index_bomb.kro2", false, Outcome::NotDecoded},
    {"kro2_index_of_2pow20_chunks_fifo", &kUnchunk, "kro2_index_bomb.kro2", true, Outcome::NotDecoded},
    {"kro2_index_of_2pow20_chunks_recolor", &kRecolor, "kro2_index_bomb.kro2", false, Outcome::NotDecoded},
    {"kro2_chunk_inflates_1gib", &kUnchunk, "kro2_zstd_bomb.kro2", false, Outcome::NotDecoded},
    {"kro2_chunk_inflates_1gib_fifo", &kUnchunk, "kro2_zstd_bomb.kro2", true, Outcome::NotDecoded},
    {"kro2_chunk_inflates_1gib_unsized", &kUnchunk, "kro2_zstd_bomb_stream.kro2", false,
     Outcome::NotDecoded},
    {"kro2_chunk_inflates_1gib_region", &kCutout, "kro2_zstd_bomb_stream.kro2", false,
     Outcome::NotDecoded},
    {"kro2_chunk_inflates_1gib_recolor", &kRecolorPalette, "kro2_zstd_bomb.kro2", false,
     Outcome::NotDecoded},
    // A valid 1 GiB image from 3 KB: a region read touches one chunk only.
    {"kro2_shared_frames_region", &kCutout, "kro2_shared_frames.kro2", false, Outcome::Written},
    {"jpeg_dims_65500", &kAnnotate, "jpeg_huge_dims.jpg", false, Outcome::NotDecoded},
    {"jpeg_3001_scans", &kAnnotate, "jpeg_many_scans.jpg", false, Outcome::NotDecoded},
    {"jpeg_3001_scans_fifo", &kAnnotate, "jpeg_many_scans.jpg", true, Outcome::NotDecoded},
    {"jpeg_arith_34_scans_fifo", &kAnnotate, "jpeg_arith_34_scans.jpg", true, Outcome::NotDecoded},
    {"gif_dims_65535", &kImagematch, "gif_huge.gif", false, Outcome::NotDecoded},
    {"gif_only_clear_codes", &kImagematch, "gif_clear_codes.gif", false, Outcome::NotDecoded},
    {"gif_only_clear_codes_second", &kImagematchSecond, "gif_clear_codes.gif", false,
     Outcome::NotDecoded},
    {"font_tables_claim_2g", &kAnnotate, nullptr, false, Outcome::Written,
     "font %b/font_huge_tables.ttf\ntext x\n", "font error at line 2: cannot read the font file\n", 7},
    {"font_size_100000", &kAnnotate, nullptr, false, Outcome::Written,
     "font " + kDejaVu + "\nsize 100000\ntext W\n", "font error at line 3: point size out of range\n", 7},
    {"font_size_1000_long_line", &kAnnotate, nullptr, false, Outcome::Written,
     "font " + kDejaVu + "\nsize 1000\nmove -50000 900\ntext " + std::string(1000, 'W') + "\n"},
};

class Bombs : public ::testing::TestWithParam<Bomb> {};

TEST_P(Bombs, RefusedCheaply) {
  const Bomb &bomb = GetParam();
  const kt::TempDir dir;
  Case c = makeCase(*bomb.tool, dir.path(), std::string("in") + extension(bomb.tool->reads),
                    std::string("out") + extension(bomb.tool->writes));
  c.opt.input = replaceAll(bomb.script, "%b", kData + "/bombs");
  const Bytes bytes = bomb.file ? kt::readFile(kData + "/bombs/" + bomb.file) : smallFile(bomb.tool->reads);
  ASSERT_FALSE(bytes.empty()) << (bomb.file ? bomb.file : "small file");
  std::unique_ptr<FifoWriter> writer;
  if (bomb.viaFifo) {
    stage(c, {});
    unlink((dir / c.input).c_str());
    ASSERT_EQ(mkfifo((dir / c.input).c_str(), 0644), 0);
    writer = std::make_unique<FifoWriter>(dir / c.input, bytes);
  } else {
    stage(c, bytes);
  }
  const kt::Snapshot before = kt::snapshot(dir.path());
  const auto start = std::chrono::steady_clock::now();
  const kt::RunResult r = run(c);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.reset();
  if (bomb.err) {
    EXPECT_EQ(r.err, bomb.err);
    EXPECT_EQ(r.status, bomb.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  } else {
    EXPECT_TRUE(answered(c, r, before, {bomb.outcome}));
  }
  // Figures for the record; bench/bombs_bench.sh times them without a
  // sanitizer. Time is not asserted: a loaded machine is not a fault.
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_kib", std::to_string(r.maxRssKiB));
  printf("bomb %s: %.3f s, peak %ld KiB\n", bomb.name, seconds, r.maxRssKiB);
  if (!kt::kUnderSanitizer) {
    EXPECT_LT(r.maxRssKiB, 100 * 1024) << "peak resident memory";
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, Bombs, ::testing::ValuesIn(kBombs),
                         [](const auto &info) { return std::string(info.param.name); });

// Arithmetic-coded 16384x16384 JPEGs of a few hundred bytes. Those past the
// scan budget are refused before anything is allocated for the image;
// under KRO_MAX_MEMORY every one is refused before libjpeg reads a scan.
// A decoder that allocated first would fill libjpeg's 1.5 GiB coefficient
// buffer and show in the peak; the 4 GiB address space limit keeps such a
// regression from taking the machine. (AddressSanitizer reserves terabytes:
// no limit there.)
struct JpegBomb {
  const char *name;
  const char *file;
  const char *ceiling;  // KRO_MAX_MEMORY, or nullptr for none
};
void PrintTo(const JpegBomb &b, std::ostream *os) { *os << b.name; }

class JpegBombs : public ::testing::TestWithParam<JpegBomb> {};

TEST_P(JpegBombs, RefusedWithinTheBound) {
  const JpegBomb &bomb = GetParam();
  const kt::TempDir dir;
  const std::string in = dir / "in.jpg", out = dir / "out.jpg";
  kt::writeFile(in, kt::readFile(kData + "/bombs/" + bomb.file));
  kt::RunOptions opt;
  if (bomb.ceiling) opt.env.push_back(std::string("KRO_MAX_MEMORY=") + bomb.ceiling);
  if (!kt::kUnderSanitizer) opt.maxAddressBytes = 4LL << 30;
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(TOOL_ANNOTATE, {in, out}, opt);
  EXPECT_EQ(r.err, in + " did not load properly\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
  printf("jpeg bomb %s: peak %ld KiB\n", bomb.name, r.maxRssKiB);
  if (!kt::kUnderSanitizer) {
    EXPECT_LT(r.maxRssKiB, (bomb.ceiling ? 256 + 16 : 100) * 1024) << "peak resident memory";
  }
}

const JpegBomb kJpegBombs[] = {
    {"progressive_34_scans", "jpeg_arith_34_scans.jpg", nullptr},
    {"progressive_33_scans", "jpeg_arith_33_scans.jpg", nullptr},
    {"progressive_4_scans_ceiling", "jpeg_arith_4_scans.jpg", "256MiB"},
    {"progressive_34_scans_ceiling", "jpeg_arith_34_scans.jpg", "256MiB"},
    {"progressive_33_scans_ceiling", "jpeg_arith_33_scans.jpg", "256MiB"},
    {"greyscale_ceiling", "jpeg_arith_grey.jpg", "256MiB"},
    {"dims_65500_ceiling", "jpeg_huge_dims.jpg", "256MiB"},
    {"many_scans_ceiling", "jpeg_many_scans.jpg", "256MiB"},
};

INSTANTIATE_TEST_SUITE_P(Arithmetic, JpegBombs, ::testing::ValuesIn(kJpegBombs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
