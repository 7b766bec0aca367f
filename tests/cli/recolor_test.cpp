// recolor run as a user runs it: exact messages and statuses, the order in
// which it reads its two files, the rewritten target (new palette,
// compressed, chunk side 128) and a target left byte for byte as it was
// whenever the rewrite cannot be completed.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

using kt::Image;

const std::string kUsage = "Usage: recolor palettefile.kro2 filename.kro2\n";
const std::string kNoPalette = "Palette file does not exist!\n";
const std::string kPaletteNotKro2 = "Palette is not in KRO2 format!\n";
const std::string kNoInput = "Input file does not exist!\n";
const std::string kNotKro2 = "Input is not in KRO2 format!\n";
const std::string kNoOutput = "Output file cannot be written to!\n";

void writeKro2(const std::string &path, kroImagePtr im, int cs, int fmt) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  kroImageKro2(im, f, cs, fmt);
  ASSERT_EQ(fclose(f), 0) << path;
}

Image readKro2(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Image im(kroImageCreateFromKro2(f));
  fclose(f);
  return im;
}

// Six colours far from the target's, one of them transparent, so the
// rewrite visibly changes every pixel's index and palette.
Image paletteSource() {
  Image im(kroImageCreate(7, 5));
  const int colors[][4] = {{0, 0, 0, 0},   {255, 255, 255, 0}, {255, 0, 0, 0},
                           {0, 255, 0, 0}, {0, 0, 255, 0},     {128, 128, 128, 127}};
  for (const auto &c : colors) kroImageColorAllocateAlpha(im.get(), c[0], c[1], c[2], c[3]);
  for (int k = 0; k < 35; k++) kroImageSetPixel(im.get(), k % 7, k / 7, k % 6);
  kroImageColorTransparent(im.get(), 5);
  return im;
}
Image targetPicture() { return kt::makePalette(29, 19, 40, 3); }

// The files every case starts with. target.kro2 has mode 0640 so that a
// rewrite shows whether it kept the file's permission bits.
void makeFixtures(const kt::TempDir &dir) {
  const Image pal = paletteSource(), target = targetPicture();
  const Image truePic = kt::makeTrueColor(37, 23, true, 7);
  writeKro2(dir / "pal.kro2", pal.get(), 8, KRO2_FMT_RAW);
  writeKro2(dir / "target.kro2", target.get(), 16, KRO2_FMT_COMPRESSED);
  writeKro2(dir / "raw8.kro2", target.get(), 8, KRO2_FMT_RAW);
  writeKro2(dir / "raw128.kro2", target.get(), 128, KRO2_FMT_RAW);
  writeKro2(dir / "cs1024.kro2", target.get(), 1024, KRO2_FMT_COMPRESSED);
  writeKro2(dir / "true.kro2", truePic.get(), 16, KRO2_FMT_COMPRESSED);
  ASSERT_EQ(chmod((dir / "target.kro2").c_str(), 0640), 0);
  FILE *png = fopen((dir / "pal.png").c_str(), "wb");
  ASSERT_NE(png, nullptr);
  kroImagePng(pal.get(), png);
  ASSERT_EQ(fclose(png), 0);
  FILE *kro = fopen((dir / "target.kro").c_str(), "wb");
  ASSERT_NE(kro, nullptr);
  kroImageKro(target.get(), kro);
  ASSERT_EQ(fclose(kro), 0);
  kt::writeFile(dir / "junk.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
  kt::writeFile(dir / "empty", {});
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
}

kt::RunOptions in(const std::string &dir, long long maxFileBytes = -1) {
  kt::RunOptions opt;
  opt.cwd = dir;
  opt.umask = 022;
  opt.maxFileBytes = maxFileBytes;
  return opt;
}

// What recolor must have made of `target`: the image it held, given the
// palette of `palette` by the library, in a compressed KRO2 file with
// chunk side 128.
struct Expected {
  Image image;
  std::string path;
};

Expected expectedRewrite(const kt::TempDir &dir, const std::string &palette, const std::string &target) {
  Expected e{readKro2(dir / target), dir / target};
  const Image pal = readKro2(dir / palette);
  if (e.image && pal) kroImagePaletteCopy(e.image.get(), pal.get());
  return e;
}

void expectRewritten(const Expected &want) {
  ASSERT_TRUE(want.image) << "bad fixture";
  const Image got = readKro2(want.path);
  ASSERT_TRUE(got) << want.path << " does not decode";
  EXPECT_TRUE(kt::sameImage(got.get(), want.image.get()));
  EXPECT_EQ(got->transparent, want.image->transparent);
  // The header as docs/formats.md gives it: magic, format byte, chunk side.
  const std::vector<unsigned char> b = kt::readFile(want.path);
  ASSERT_GE(b.size(), 24u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("\x8BKR2\r\n\x1A\n", 8));
  EXPECT_EQ(b[11], KRO2_FMT_COMPRESSED) << "format byte";
  EXPECT_EQ((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23], 128) << "chunk side";
}

// ---- Arguments, messages and the rewrite, one row per run ----------------

struct Row {
  const char *name;
  std::vector<std::string> args;  // "{dir}" stands for the case's directory
  std::string err;
  int status;
  const char *rewritten = nullptr;  // the file a good run rewrites; nullptr: nothing changes
  const char *palette = nullptr;    // the file whose palette it takes
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    {"no_args", {}, kUsage, 1},
    {"one_arg", {"target.kro2"}, kUsage, 1},
    {"three_args", {"pal.kro2", "target.kro2", "target.kro2"}, kUsage, 1},

    // The palette file comes first: while it fails, the target is never looked at.
    {"palette_missing", {"nope.kro2", "target.kro2"}, kNoPalette, 1},
    {"palette_missing_target_missing", {"nope.kro2", "gone.kro2"}, kNoPalette, 1},
    {"palette_dangling_link", {"dangling", "target.kro2"}, kNoPalette, 1},
    {"palette_below_a_file", {"junk.txt/pal.kro2", "target.kro2"}, kNoPalette, 1},
    {"palette_is_directory", {"dir", "target.kro2"}, kPaletteNotKro2, 1},
    {"palette_png", {"pal.png", "target.kro2"}, kPaletteNotKro2, 1},
    {"palette_text", {"junk.txt", "target.kro2"}, kPaletteNotKro2, 1},
    {"palette_empty", {"empty", "target.kro2"}, kPaletteNotKro2, 1},
    {"palette_kro", {"target.kro", "target.kro2"}, kPaletteNotKro2, 1},
    {"palette_png_target_missing", {"pal.png", "gone.kro2"}, kPaletteNotKro2, 1},
    {"palette_png_target_text", {"pal.png", "junk.txt"}, kPaletteNotKro2, 1},

    // Then the target: a missing one is not created, a bad one not touched.
    {"target_missing", {"pal.kro2", "gone.kro2"}, kNoInput, 1},
    {"target_dangling_link", {"pal.kro2", "dangling"}, kNoInput, 1},
    {"target_below_a_file", {"pal.kro2", "junk.txt/t.kro2"}, kNoInput, 1},
    {"target_empty_name", {"pal.kro2", ""}, kNoInput, 1},
    {"target_is_directory", {"pal.kro2", "dir"}, kNotKro2, 1},
    {"target_png", {"pal.kro2", "pal.png"}, kNotKro2, 1},
    {"target_text", {"pal.kro2", "junk.txt"}, kNotKro2, 1},
    {"target_empty", {"pal.kro2", "empty"}, kNotKro2, 1},
    {"target_kro", {"pal.kro2", "target.kro"}, kNotKro2, 1},

    // Good runs: whatever chunk side and format the target had, it comes
    // back compressed with chunk side 128; the palette file stays as it was.
    {"recolor", {"pal.kro2", "target.kro2"}, "", 0, "target.kro2", "pal.kro2"},
    {"raw_cs8_target", {"pal.kro2", "raw8.kro2"}, "", 0, "raw8.kro2", "pal.kro2"},
    {"raw_cs128_target", {"pal.kro2", "raw128.kro2"}, "", 0, "raw128.kro2", "pal.kro2"},
    {"cs1024_target", {"pal.kro2", "cs1024.kro2"}, "", 0, "cs1024.kro2", "pal.kro2"},
    {"absolute_paths", {"{dir}/pal.kro2", "{dir}/target.kro2"}, "", 0, "target.kro2", "pal.kro2"},
    {"target_palette_from_other_chunking", {"raw8.kro2", "target.kro2"}, "", 0, "target.kro2", "raw8.kro2"},
    // A truecolour image on either side keeps the target's pixels.
    {"truecolour_target", {"pal.kro2", "true.kro2"}, "", 0, "true.kro2", "pal.kro2"},
    {"truecolour_palette_file", {"true.kro2", "target.kro2"}, "", 0, "target.kro2", "true.kro2"},
    // One file as both: read twice, rewritten with its own palette.
    {"same_path_twice", {"target.kro2", "target.kro2"}, "", 0, "target.kro2", "target.kro2"},
    {"same_file_two_spellings", {"./raw8.kro2", "raw8.kro2"}, "", 0, "raw8.kro2", "raw8.kro2"},
};

class Run : public ::testing::TestWithParam<Row> {};

TEST_P(Run, MessagesStatusAndFiles) {
  const Row &row = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  const kt::Snapshot before = kt::snapshot(dir.path());
  Expected want;
  if (row.rewritten) want = expectedRewrite(dir, row.palette, row.rewritten);

  const kt::RunResult r = kt::runTool(TOOL_RECOLOR, kt::expandDir(row.args, dir.path()), in(dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);

  // Only the target may change, keeping its permission bits; no temporary
  // file is left, and a failure leaves the directory as it was.
  const kt::Snapshot after = kt::snapshot(dir.path());
  kt::Snapshot expected = before;
  if (row.rewritten) {
    ASSERT_TRUE(after.count(row.rewritten));
    EXPECT_NE(after.at(row.rewritten), before.at(row.rewritten)) << "not rewritten";
    expected[row.rewritten] = after.at(row.rewritten);
    EXPECT_EQ(before.at(row.rewritten).substr(0, 10), after.at(row.rewritten).substr(0, 10)) << "mode";
  }
  EXPECT_EQ(after, expected);
  if (row.rewritten) expectRewritten(want);
}

INSTANTIATE_TEST_SUITE_P(Recolor, Run, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Targets that cannot be rewritten ------------------------------------

// Makes a file readable but not writable in one of a few ways; each undoes
// itself. An empty `skip` means it worked.
class Unwritable {
 public:
  enum Way { Chmod, Immutable, ReadOnlyMount };

  Unwritable(Way way, const std::string &dir, const std::string &file) : way_(way), dir_(dir), file_(file) {
    const bool root = geteuid() == 0;
    if (way == Chmod) {
      if (root) skip = "root writes a file whatever its mode";
      else if (chmod(file.c_str(), 0444) != 0) skip = std::strerror(errno);
    } else if (way == Immutable) {
      int flags = 0;
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        skip = std::string("no file attributes here: ") + std::strerror(errno);
      } else {
        flags |= FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
          skip = std::string("cannot set the immutable flag: ") + std::strerror(errno);
        else
          done_ = true;
      }
      if (fd >= 0) close(fd);
    } else {
      if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip = std::string("cannot bind-mount: ") + std::strerror(errno);
        return;
      }
      done_ = true;
      if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        skip = std::string("cannot remount read-only: ") + std::strerror(errno);
    }
  }
  ~Unwritable() {
    if (!done_) return;
    if (way_ == Immutable) {
      int flags = 0;
      const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) close(fd);
    } else if (way_ == ReadOnlyMount) {
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  Unwritable(const Unwritable &) = delete;
  Unwritable &operator=(const Unwritable &) = delete;

  std::string skip;

 private:
  Way way_;
  std::string dir_, file_;
  bool done_ = false;
};

const char *wayName(Unwritable::Way way) {
  return way == Unwritable::Chmod ? "chmod" : way == Unwritable::Immutable ? "immutable" : "read_only_mount";
}

class ReadOnlyTarget : public ::testing::TestWithParam<Unwritable::Way> {};

// Both images decode and the palette is copied before the output is
// opened; then the message, and the file as it was.
TEST_P(ReadOnlyTarget, IsLeftAsItWas) {
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(rename((dir / "target.kro2").c_str(), (dir / "sub/target.kro2").c_str()), 0);
  const Unwritable lock(GetParam(), dir / "sub", dir / "sub/target.kro2");
  if (!lock.skip.empty()) GTEST_SKIP() << lock.skip;
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(TOOL_RECOLOR, {"pal.kro2", "sub/target.kro2"}, in(dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoOutput);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Recolor, ReadOnlyTarget,
                         ::testing::Values(Unwritable::Chmod, Unwritable::Immutable, Unwritable::ReadOnlyMount),
                         [](const auto &info) { return std::string(wayName(info.param)); });

// A write that fails part-way, as on a full disk: by a file size limit,
// which works anywhere, and on a real full file system where one can be
// mounted. The target is the input too, so this is where a rewrite in
// place would lose it.
TEST(Recolor, FailedWriteLeavesTargetAsItWas) {
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  const kt::Snapshot before = kt::snapshot(dir.path());
  const std::vector<std::vector<std::string>> runs = {
      {"pal.kro2", "target.kro2"}, {"pal.kro2", "raw8.kro2"}, {"target.kro2", "target.kro2"}};
  for (const std::vector<std::string> &args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const kt::RunResult r = kt::runTool(TOOL_RECOLOR, args, in(dir.path(), 100));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoOutput);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  }
}

TEST(Recolor, FullDiskLeavesTargetAsItWas) {
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  const std::string disk = dir / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  // Noise in 256 colours keeps its size under compression; its own
  // palette keeps every index, so the new file is as large as the old one
  // and cannot fit in the page or two the old one leaves free.
  const Image noise = kt::makePalette(200, 200, 256, 9);
  const std::vector<unsigned char> bytes =
      kt::encode([&](FILE *f) { kroImageKro2(noise.get(), f, 8, KRO2_FMT_RAW); });
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string size = "size=" + std::to_string((bytes.size() / page + 2) * page);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  kt::writeFile(disk + "/noise.kro2", bytes);
  kt::writeFile(dir / "noisepal.kro2", bytes);
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(TOOL_RECOLOR, {"noisepal.kro2", "disk/noise.kro2"}, in(dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoOutput);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

}  // namespace

// A logo on a clear background, given a palette with a clear entry and a
// clear black one: the background stays clear and the black outline stays
// visible, in the file recolor writes.
TEST(Recolor, ClearStaysClearAndVisibleStaysVisible) {
  const kt::TempDir dir;
  Image logo(kroImageCreate(6, 4));
  kroImageColorAllocateAlpha(logo.get(), 255, 255, 255, KRO_ALPHA_TRANSPARENT);  // background
  kroImageColorAllocateAlpha(logo.get(), 0, 0, 0, KRO_ALPHA_OPAQUE);             // outline
  kroImageColorAllocateAlpha(logo.get(), 250, 250, 250, KRO_ALPHA_OPAQUE);       // fill
  for (int k = 0; k < 24; k++) kroImageSetPixel(logo.get(), k % 6, k / 6, k % 3);
  Image pal(kroImageCreate(1, 1));
  kroImageColorAllocateAlpha(pal.get(), 0, 0, 0, KRO_ALPHA_TRANSPARENT);
  kroImageColorAllocateAlpha(pal.get(), 255, 255, 255, KRO_ALPHA_OPAQUE);
  kroImageColorAllocateAlpha(pal.get(), 200, 200, 200, KRO_ALPHA_OPAQUE);
  ASSERT_NO_FATAL_FAILURE(writeKro2(dir / "logo.kro2", logo.get(), 16, KRO2_FMT_COMPRESSED));
  ASSERT_NO_FATAL_FAILURE(writeKro2(dir / "pal.kro2", pal.get(), 16, KRO2_FMT_COMPRESSED));

  const kt::RunResult r = kt::runTool(TOOL_RECOLOR, {"pal.kro2", "logo.kro2"}, in(dir.path()));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
  const Image back = readKro2(dir / "logo.kro2");
  ASSERT_NE(back, nullptr);
  const int want[3] = {0, 2, 1};  // clear, visible grey (not clear black), white
  for (int k = 0; k < 24; k++) ASSERT_EQ(kroImageGetPixel(back.get(), k % 6, k / 6), want[k % 3]) << k;
}
