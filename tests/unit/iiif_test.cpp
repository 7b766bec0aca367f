// IIIF request parsing and planning: each form of the level-2 syntax
// against a picture, and the statuses of what is refused.
#include <gtest/gtest.h>

#include <string>

#include "iiif.h"

using namespace kro::serve;

namespace {

// Rows that expect a refusal leave the plan out; those fields default to 0 and aren't read, as the
// test moves on after the status.
struct Case {
  const char *path;
  int status;
  // the plan, when status is 200
  int x = 0, y = 0, w = 0, h = 0, outW = 0, outH = 0;
};

// For a 1000 x 800 picture.
const Case kCases[] = {
    {"p/full/max/0/default.jpg", 200, 0, 0, 1000, 800, 1000, 800},
    {"p/square/max/0/default.jpg", 200, 100, 0, 800, 800, 800, 800},
    {"p/0,0,512,512/256,/0/default.jpg", 200, 0, 0, 512, 512, 256, 256},
    {"p/900,700,512,512/max/0/default.jpg", 200, 900, 700, 100, 100, 100, 100},
    {"p/pct:50,50,50,50/max/0/default.jpg", 200, 500, 400, 500, 400, 500, 400},
    {"p/pct:0,0,12.5,10/max/0/color.png", 200, 0, 0, 125, 80, 125, 80},
    {"p/full/,400/0/default.jpg", 200, 0, 0, 1000, 800, 500, 400},
    {"p/full/pct:50/0/default.jpg", 200, 0, 0, 1000, 800, 500, 400},
    {"p/full/!500,500/0/default.jpg", 200, 0, 0, 1000, 800, 500, 400},
    {"p/full/300,700/0/default.jpg", 200, 0, 0, 1000, 800, 300, 700},
    {"p/full/^2000,/0/default.jpg", 200, 0, 0, 1000, 800, 2000, 1600},
    {"p/full/^pct:200/0/default.jpg", 200, 0, 0, 1000, 800, 2000, 1600},
    {"p/full/^!3000,1600/0/default.jpg", 200, 0, 0, 1000, 800, 2000, 1600},
    {"p/full/^max/0/default.jpg", 200, 0, 0, 1000, 800, 4096, 3276},
    // refused: syntax, range and upscaling without ^
    {"p/full/2000,/0/default.jpg", 400},
    {"p/full/pct:101/0/default.jpg", 400},
    {"p/full/!2000,2000/0/default.jpg", 400},
    {"p/1000,0,10,10/max/0/default.jpg", 400},
    {"p/0,800,10,10/max/0/default.jpg", 400},
    {"p/0,0,0,10/max/0/default.jpg", 400},
    {"p/pct:0,0,0,10/max/0/default.jpg", 400},
    {"p/pct:100,0,10,10/max/0/default.jpg", 400},
    {"p/-1,0,10,10/max/0/default.jpg", 400},
    {"p/0,0,10/max/0/default.jpg", 400},
    {"p/0,0,10,10,10/max/0/default.jpg", 400},
    {"p/full/0,/0/default.jpg", 400},
    {"p/full/,0/0/default.jpg", 400},
    {"p/full/,/0/default.jpg", 400},
    {"p/full/!10,/0/default.jpg", 400},
    {"p/full/pct:0/0/default.jpg", 400},
    {"p/full/full/0/default.jpg", 400},
    {"p/full/1e3,/0/default.jpg", 400},
    {"p/full/max/361/default.jpg", 400},
    {"p/full/max/-90/default.jpg", 400},
    {"p/full/max/0/fancy.jpg", 400},
    {"p/full/max/0/default", 400},
    {"p/full/max/0/default.bmp", 400},
    {"p/full/max", 400},
    {"p/full/max/0/default.jpg/more", 400},
    {"/full/max/0/default.jpg", 400},
    {"p/full/^4097,/0/default.jpg", 400},  // past maxWidth
    // valid forms beyond what is served
    {"p/full/max/45/default.jpg", 501},
    {"p/full/max/22.5/default.jpg", 501},
    {"p/full/max/0/default.gif", 501},
    {"p/full/max/0/default.webp", 501},
};

TEST(Iiif, RequestsPlanAsTheApiSays) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    Request r;
    Verdict v = parseRequest(c.path, &r);
    Plan p;
    // A request passes two stages and v keeps the verdict of the first that refuses, so a row's
    // status doesn't tell which one it was.
    if (v.ok()) v = planRequest(r, 1000, 800, Limits{}, &p);
    ASSERT_EQ(v.status, c.status) << v.reason;
    if (c.status != 200) {
      EXPECT_FALSE(v.reason.empty());
      continue;
    }
    // The region in source pixels, after clipping: 900,700,512,512 keeps 100 x 100 of the 1000 x
    // 800 picture, and square starts at x = (1000 - 800) / 2 = 100.
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.h, c.h);
    // The size after scaling. ^max grows the width to 4096 and the height to 800 * 4096 / 1000 =
    // 3276.8, cut to 3276. ^!3000,1600 keeps the proportions and is bound by the height, giving
    // 2000 x 1600.
    EXPECT_EQ(p.outW, c.outW);
    EXPECT_EQ(p.outH, c.outH);
  }
}

TEST(Iiif, RotationMirrorQualityAndFormat) {
  Request r;
  ASSERT_TRUE(parseRequest("p/full/max/!270/gray.png", &r).ok());
  Plan p;
  ASSERT_TRUE(planRequest(r, 10, 20, Limits{}, &p).ok());
  // 270 degrees is three quarter turns; the ! is kept apart from the angle, in mirror.
  EXPECT_EQ(p.quarterTurns, 3);
  EXPECT_TRUE(p.mirror);
  EXPECT_EQ(p.quality, Request::kGray);
  EXPECT_EQ(p.format, Request::kPng);
  // r and p still hold the mirrored request, so the checks below also show that nothing of it is
  // left over.
  ASSERT_TRUE(parseRequest("p/full/max/360/bitonal.jpg", &r).ok());
  ASSERT_TRUE(planRequest(r, 10, 20, Limits{}, &p).ok());
  // A full turn, 360, is accepted and comes out as no turn; 361 is refused in the table above.
  EXPECT_EQ(p.quarterTurns, 0);
  EXPECT_FALSE(p.mirror);
  EXPECT_EQ(p.quality, Request::kBitonal);
  EXPECT_EQ(p.format, Request::kJpg);
}

TEST(Iiif, InfoAndBaseForms) {
  Request r;
  ASSERT_TRUE(parseRequest("some picture/info.json", &r).ok());
  EXPECT_EQ(r.kind, Request::kInfo);
  EXPECT_EQ(r.identifier, "some picture");
  // An identifier alone is a valid request of its own kind, while info.xml after it is refused.
  ASSERT_TRUE(parseRequest("pic", &r).ok());
  EXPECT_EQ(r.kind, Request::kBase);
  EXPECT_EQ(parseRequest("pic/info.xml", &r).status, 400);
  EXPECT_EQ(parseRequest("", &r).status, 400);
}

// Sizes past the limits: max shrinks to fit them, an explicit size is refused.
TEST(Iiif, LimitsBoundTheOutput) {
  Request r;
  Plan p;
  ASSERT_TRUE(parseRequest("p/full/max/0/default.jpg", &r).ok());
  ASSERT_TRUE(planRequest(r, 65536, 16384, Limits{}, &p).ok());
  // The width is what binds: 65536 / 4096 = 16, and 16384 / 16 = 1024 keeps the proportions.
  EXPECT_EQ(p.outW, 4096);
  EXPECT_EQ(p.outH, 1024);
  ASSERT_TRUE(parseRequest("p/full/5000,/0/default.jpg", &r).ok());
  // 5000 is well below the picture's 65536, so this is no upscaling; the limit on the output
  // refuses it.
  EXPECT_EQ(planRequest(r, 65536, 16384, Limits{}, &p).status, 400);
  ASSERT_TRUE(parseRequest("p/full/4096,4096/0/default.jpg", &r).ok());
  // Exactly 4096 on both sides still passes, so the limit is inclusive.
  EXPECT_TRUE(planRequest(r, 65536, 65536, Limits{}, &p).ok());
  Limits small;
  small.maxArea = 1000;
  // r still holds the 4096,4096 request: its 16777216 pixels passed the default limits but not an
  // area of 1000.
  EXPECT_EQ(planRequest(r, 65536, 65536, small, &p).status, 400);
}

}  // namespace
