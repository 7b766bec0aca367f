// The IIIF renderer's pixels: copies, reductions and turns of a KRO2
// file's region against references worked out here from the whole image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iiif.h"
#include "render.h"
#include "test_util.h"

using namespace kro::serve;

namespace {

using Kro2 = kt::Kro2File;

// Returns void because the ASSERTs need it: a failed open or close leaves this helper, not its
// caller, which checks what kroKro2Open returns instead.
void writeKro2(kroImagePtr im, const std::string &path, int chunk) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  kroImageKro2(im, f, chunk, KRO2_FMT_COMPRESSED);
  ASSERT_EQ(fclose(f), 0);
}

// What a palette or truecolour pixel shows, as a packed colour.
int shown(kroImagePtr im, int x, int y) {
  const int c = kroImageGetPixel(im, x, y);
  if (im->trueColor) return c;
  // The transparent index counts as alpha 127 whatever its alpha entry holds. With none set the
  // field is -1, which no palette index equals.
  const int a = c == im->transparent ? 127 : im->alpha[c];
  return kroTrueColorAlpha(im->red[c], im->green[c], im->blue[c], a);
}

// An n x n block's alpha-weighted mean, as the levels and the renderer
// reduce: colour weighted by opacity, opacity the plain mean.
int blockMean(kroImagePtr im, int x0, int y0, int n) {
  // w sums the opacities and count the pixels really read, fewer than n * n where the block runs
  // over the right or bottom edge.
  long r = 0, g = 0, b = 0, w = 0, count = 0;
  for (int y = y0; y < std::min(y0 + n, im->sy); ++y)
    for (int x = x0; x < std::min(x0 + n, im->sx); ++x) {
      const int c = shown(im, x, y), o = 127 - kroTrueColorGetAlpha(c);
      r += o * kroTrueColorGetRed(c), g += o * kroTrueColorGetGreen(c), b += o * kroTrueColorGetBlue(c);
      w += o, ++count;
    }
  // A wholly transparent block has no weight to divide by, so it gives transparent black.
  if (w == 0) return kroTrueColorAlpha(0, 0, 0, 127);
  // Adding half the divisor rounds to nearest. One opaque pixel of red 255 among three transparent
  // ones gives w = 127 and count = 4: red is (32385 + 63) / 127 = 255, undimmed, and alpha is 127
  // - (127 + 2) / 4 = 95.
  return kroTrueColorAlpha((r + w / 2) / w, (g + w / 2) / w, (b + w / 2) / w, 127 - (w + count / 2) / count);
}

Plan plan(const char *path, kroImagePtr im) {
  Request r;
  Plan p;
  // EXPECT, since an ASSERT can't leave a function that returns a value; after a refusal the plan
  // still comes back.
  EXPECT_TRUE(parseRequest(path, &r).ok()) << path;
  EXPECT_TRUE(planRequest(r, im->sx, im->sy, Limits{}, &p).ok()) << path;
  return p;
}

// Each test gets its own picture and KRO2 file. file_ is declared after dir_ and so is destroyed
// first, before the directory that holds the file it reads.
class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    im_ = kt::makeTrueColor(301, 203, true, 7);
    // A fully transparent corner: it must lend no colour to its neighbours.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) kroImageSetPixel(im_.get(), x, y, kroTrueColorAlpha(255, 0, 0, 127));
    writeKro2(im_.get(), dir_ / "p.kro2", 64);
    file_.reset(kroKro2Open((dir_ / "p.kro2").c_str()));
    // A fatal failure here makes googletest skip the test body, so the tests use file_ without
    // checking it.
    ASSERT_TRUE(file_);
  }
  std::vector<int> render(const char *path, int *w, int *h) {
    std::vector<int> px;
    EXPECT_TRUE(renderPixels(file_.get(), plan(path, im_.get()), &px, w, h).ok()) << path;
    return px;
  }
  kt::TempDir dir_;
  kt::Image im_;
  Kro2 file_;
};

TEST_F(Render, RegionAtFullSizeIsACopy) {
  int w, h;
  const auto px = render("p/30,20,200,150/max/0/default.png", &w, &h);
  ASSERT_EQ(w, 200);
  ASSERT_EQ(h, 150);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(px[y * w + x], shown(im_.get(), 30 + x, 20 + y)) << x << "," << y;
}

TEST_F(Render, WholeReductionsAreAlphaWeightedBlockMeans) {
  for (int n : {2, 4, 8}) {
    SCOPED_TRACE(n);
    // The region is cut to a multiple of n so that each output pixel covers one full n x n block:
    // for n = 8 it is 296 x 200 and the output 37 x 25.
    const std::string path = "p/0,0," + std::to_string(im_->sx / n * n) + "," + std::to_string(im_->sy / n * n) +
                             "/" + std::to_string(im_->sx / n) + ",/0/default.png";
    int w, h;
    const auto px = render(path.c_str(), &w, &h);
    ASSERT_EQ(w, im_->sx / n);
    ASSERT_EQ(h, im_->sy / n);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(px[y * w + x], blockMean(im_.get(), x * n, y * n, n)) << x << "," << y;
  }
}

TEST_F(Render, TurnsAndMirrorsMoveEveryPixel) {
  struct Turn {
    const char *rotation;
    // where output (x, y) of a w x h output reads the source region (sw x sh)
    int (*sx)(int x, int y, int sw, int sh);
    int (*sy)(int x, int y, int sw, int sh);
  };
  // At 90, output (0, 0) takes source (0, sh - 1), the bottom left corner, which is a clockwise
  // turn. The forms with ! mirror left to right before they turn.
  const Turn turns[] = {
      {"90", [](int, int y, int, int) { return y; }, [](int x, int, int, int sh) { return sh - 1 - x; }},
      {"180", [](int x, int, int sw, int) { return sw - 1 - x; }, [](int, int y, int, int sh) { return sh - 1 - y; }},
      {"270", [](int, int y, int sw, int) { return sw - 1 - y; }, [](int x, int, int, int) { return x; }},
      {"!0", [](int x, int, int sw, int) { return sw - 1 - x; }, [](int, int y, int, int) { return y; }},
      {"!90", [](int, int y, int sw, int) { return sw - 1 - y; }, [](int x, int, int, int sh) { return sh - 1 - x; }},
  };
  for (const Turn &t : turns) {
    SCOPED_TRACE(t.rotation);
    const std::string path = std::string("p/50,60,70,40/max/") + t.rotation + "/default.png";
    int w, h;
    const auto px = render(path.c_str(), &w, &h);
    const std::string turn = t.rotation;
    // An odd number of quarter turns swaps the sides; as 70 x 40 isn't square, a missed swap fails
    // on the size.
    const bool sideways = turn == "90" || turn == "270" || turn == "!90";
    ASSERT_EQ(w, sideways ? 40 : 70);
    ASSERT_EQ(h, sideways ? 70 : 40);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(px[y * w + x], shown(im_.get(), 50 + t.sx(x, y, 70, 40), 60 + t.sy(x, y, 70, 40)))
            << x << "," << y;
  }
}

TEST_F(Render, GreyAndBitonalKeepAlpha) {
  int w, h;
  const auto grey = render("p/100,100,20,20/max/0/gray.png", &w, &h);
  const auto bitonal = render("p/100,100,20,20/max/0/bitonal.png", &w, &h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = shown(im_.get(), 100 + x, 100 + y);
      const int v = (kroTrueColorGetRed(c) * 299 + kroTrueColorGetGreen(c) * 587 + kroTrueColorGetBlue(c) * 114 + 500) / 1000;
      ASSERT_EQ(grey[y * w + x], kroTrueColorAlpha(v, v, v, kroTrueColorGetAlpha(c)));
      // The cut is made on the rounded grey: a weighted sum of 127500 rounds to 128 and turns
      // white.
      const int b = v >= 128 ? 255 : 0;
      ASSERT_EQ(bitonal[y * w + x], kroTrueColorAlpha(b, b, b, kroTrueColorGetAlpha(c)));
    }
}

TEST_F(Render, UpscalingRepeatsPixels) {
  int w, h;
  // The ^ is needed to ask for more pixels than the region has. At three times the size, output
  // (14, 11) reads region pixel (4, 3).
  const auto px = render("p/10,10,5,4/^15,12/0/default.png", &w, &h);
  ASSERT_EQ(w, 15);
  ASSERT_EQ(h, 12);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(px[y * w + x], shown(im_.get(), 10 + x / 3, 10 + y / 3));
}

TEST(RenderPalette, PaletteEntriesShowAsTheirColours) {
  kt::TempDir dir;
  kt::Image im = kt::makePalette(90, 70, 20, 3);
  im->transparent = 2;
  writeKro2(im.get(), dir / "q.kro2", 32);
  Kro2 f(kroKro2Open((dir / "q.kro2").c_str()));
  ASSERT_TRUE(f);
  Request r;
  Plan p;
  // 45 columns from 90 make a reduction by two, so the palette pixels have to be blended as
  // colours, not as indices.
  ASSERT_TRUE(parseRequest("q/0,0,90,70/45,/0/default.png", &r).ok());
  ASSERT_TRUE(planRequest(r, 90, 70, Limits{}, &p).ok());
  std::vector<int> px;
  int w, h;
  ASSERT_TRUE(renderPixels(f.get(), p, &px, &w, &h).ok());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(px[y * w + x], blockMean(im.get(), 2 * x, 2 * y, 2));
}

// The encoded tile decodes to the rendered pixels (PNG keeps them exactly,
// alpha as kroImagePng writes it).
TEST_F(Render, PngBodyDecodesToThePixels) {
  std::string body;
  const Plan p = plan("p/0,0,120,90/60,/0/default.png", im_.get());
  // Qualified because the fixture's own render member hides the function of that name.
  ASSERT_TRUE(kro::serve::render(file_.get(), p, &body).ok());
  // The stream reads from body's own buffer, so body must stay alive and unchanged until fclose.
  FILE *mem = fmemopen(body.data(), body.size(), "rb");
  kt::Image back(kroImageCreateFromPng(mem));
  fclose(mem);
  ASSERT_TRUE(back);
  std::vector<int> px;
  int w, h;
  ASSERT_TRUE(renderPixels(file_.get(), p, &px, &w, &h).ok());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = px[y * w + x], d = kroImageGetPixel(back.get(), x, y);
      if (kroTrueColorGetAlpha(c) == 127) {
        ASSERT_EQ(kroTrueColorGetAlpha(d), 127);
        continue;
      }
      ASSERT_EQ(d, c) << x << "," << y;
    }
}

}  // namespace
