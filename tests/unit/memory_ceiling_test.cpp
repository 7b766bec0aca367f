// KRO_MAX_MEMORY across the codecs: under every ceiling from nothing up to
// enough, a decode gives the whole image or NULL and an encode the whole
// file or a failed stream, never a part passed off as whole; and whatever
// the outcome, every byte counted is given back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gif_writer.h"
#include "kro.h"
#include "kro_internal.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Codec {
  std::string name;
  std::function<kt::Image()> image;
  std::function<void(kroImagePtr, FILE *)> write;  // null: decode only (GIF)
  kroImagePtr (*read)(FILE *);
};

void PrintTo(const Codec &c, std::ostream *os) { *os << c.name; }

// The encoder's bytes, and whether it reported a failure on the stream.
Bytes encodeChecked(const Codec &c, kroImagePtr im, bool *failed) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  c.write(im, f);
  *failed = std::fflush(f) != 0 || std::ferror(f) || kroLastError() != KRO_OK;
  fclose(f);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

// A GIF whose frame goes through the decoder's frame buffer (offset and
// interlaced) on a screen larger than it.
Bytes offsetGif() {
  kt::GifFile g;
  g.sw = 700;
  g.sh = 500;
  for (int i = 0; i < 64; i++)
    g.global.push_back({static_cast<unsigned char>(i * 4), static_cast<unsigned char>(255 - i), 9});
  kt::GifFrame f;
  f.left = 30;
  f.top = 20;
  f.w = 600;
  f.h = 400;
  f.interlace = true;
  for (int i = 0; i < f.w * f.h; i++) f.pixels.push_back(static_cast<unsigned char>(kt::hash32(i) % 64));
  g.frames.push_back(f);
  return kt::writeGif(g);
}

const Codec kCodecs[] = {
    {"png_palette", [] { return kt::makePalette(300, 200, 200, 3); }, kroImagePng, kroImageCreateFromPng},
    {"png_truecolour_interlaced",
     [] {
       kt::Image im = kt::makeTrueColor(300, 200, true, 4);
       kroImageInterlace(im.get(), 1);
       return im;
     },
     kroImagePng, kroImageCreateFromPng},
    {"kro", [] { return kt::makeTrueColor(300, 200, false, 5); }, kroImageKro, kroImageCreateFromKro},
    {"kro2_compressed", [] { return kt::makeTrueColor(300, 200, true, 6); },
     [](kroImagePtr im, FILE *f) { kroImageKro2(im, f, 32, KRO2_FMT_COMPRESSED); }, kroImageCreateFromKro2},
    {"kro2_raw_palette", [] { return kt::makePalette(300, 200, 16, 7); },
     [](kroImagePtr im, FILE *f) { kroImageKro2(im, f, 64, KRO2_FMT_RAW); }, kroImageCreateFromKro2},
    {"gif_offset_interlaced",
     [] { return kt::decode(offsetGif(), kroImageCreateFromGif); }, nullptr, kroImageCreateFromGif},
};

// The ceiling's setting, as an operator would write it: the usual
// spellings of a size; past 64 bits no ceiling, whatever the unit; the rest
// a ceiling of 0.
TEST(MemorySetting, UsualSpellingsOfASize) {
  using kro::detail::memorySetting;
  constexpr uint64_t kNone = UINT64_MAX, Ki = 1024, Mi = Ki << 10, Gi = Mi << 10, Ti = Gi << 10;
  const struct {
    const char *value;
    uint64_t bytes;
  } cases[] = {
      {nullptr, kNone},
      {"", kNone},
      {"0", 0},
      {"4096", 4096},
      {"4096B", 4096},
      {"4096 b", 4096},
      {"64K", 64 * Ki},
      {"64k", 64 * Ki},
      {"64KiB", 64 * Ki},
      {"64kib", 64 * Ki},
      {"64KB", 64000},
      {"64kB", 64000},
      {"64m", 64 * Mi},
      {"64M", 64 * Mi},
      {"64 MiB", 64 * Mi},
      {"64 mib", 64 * Mi},
      {"64mb", 64000000},
      {"64 MB", 64000000},
      {"256MiB", 256 * Mi},
      {"2g", 2 * Gi},
      {"2GB", 2000000000},
      {"3 GiB", 3 * Gi},
      {"1t", Ti},
      {"1TB", 1000000000000},
      {"5TiB", 5 * Ti},
      {"18446744073709551614", UINT64_MAX - 1},
      {"18446744073709551615", kNone},
      {"18446744073709551616", kNone},  // 2^64
      {"99999999999999999999", kNone},
      {"99999999999T", kNone},
      {"16777216TiB", kNone},  // 2^64 bytes
      {"16777215 TiB", UINT64_MAX - Ti + 1},
      {"-1", 0},
      {" 64M", 0},
      {"64M ", 0},
      {"64MiBs", 0},
      {"64 iB", 0},
      {"1.5G", 0},
      {"0x40", 0},
      {"lots", 0},
      {"12Q", 0},
      {"64MM", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(memorySetting(c.value), c.bytes) << (c.value ? c.value : "unset");
}

class CeilingSweep : public ::testing::TestWithParam<std::tuple<Codec, const char *>> {};

TEST_P(CeilingSweep, WholeOrNothingAndEveryByteGivenBack) {
  const Codec &c = std::get<0>(GetParam());
  kt::ScopedEnv threads("KRO_THREADS", std::get<1>(GetParam()));
  kt::ScopedEnv none("KRO_MAX_MEMORY", nullptr);
  const kt::Image source = c.image();
  ASSERT_TRUE(source);
  bool failed = false;
  const Bytes file = c.write ? encodeChecked(c, source.get(), &failed) : offsetGif();
  ASSERT_FALSE(failed);
  const kt::Image want = kt::decode(file, c.read);
  ASSERT_TRUE(want);
  kroImageGetPixel(want.get(), 0, 0);  // a streamed image's pixels come in now, not under a ceiling

  // What the images held here count, then room for one more image and
  // `extra`, in steps up to where both directions work.
  uint64_t held = 0;
  {
    kt::ScopedEnv probe("KRO_MAX_MEMORY", "1TiB");
    held = (uint64_t{1} << 40) - kro::detail::memoryLeft();
  }
  const size_t image = static_cast<size_t>(want->sx) * want->sy * (want->trueColor ? 4 : 1);
  bool decoded = false, encoded = !c.write;
  for (size_t extra = 0; !(decoded && encoded) && extra <= (size_t{64} << 20); extra += extra / 4 + 4096) {
    SCOPED_TRACE("room for the image + " + std::to_string(extra));
    const std::string ceiling = std::to_string(held + image + extra);
    kt::ScopedEnv limit("KRO_MAX_MEMORY", ceiling.c_str());
    const uint64_t left = kro::detail::memoryLeft();
    {
      // A file streams: its pixels come whole, or are refused, when asked for.
      const kt::Image got = kt::decode(file, c.read);
      const bool loaded = got && kroImageLoad(got.get());
      if (loaded) {
        EXPECT_TRUE(kt::sameImage(got.get(), want.get()));
      }
      decoded = decoded || loaded;
    }
    EXPECT_EQ(kro::detail::memoryLeft(), left) << "after the decode";
    if (c.write) {
      const Bytes out = encodeChecked(c, source.get(), &failed);
      if (!failed) {
        EXPECT_EQ(out, file);
      }
      encoded = encoded || !failed;
      EXPECT_EQ(kro::detail::memoryLeft(), left) << "after the encode";
    }
  }
  EXPECT_TRUE(decoded && encoded) << "64 MiB past the images should be enough";
}

INSTANTIATE_TEST_SUITE_P(Codecs, CeilingSweep,
                         ::testing::Combine(::testing::ValuesIn(kCodecs), ::testing::Values("1", "4")),
                         [](const auto &info) {
                           return std::get<0>(info.param).name + "_threads_" + std::get<1>(info.param);
                         });

}  // namespace
