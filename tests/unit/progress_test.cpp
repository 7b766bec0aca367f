// kroSetProgress: what each long operation reports, in what order, from
// one thread at a time, and that every operation ends with done == total,
// a failed one too.
#include <atomic>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

struct Report {
  std::string what;
  long long done, total;
};

struct Reports {
  std::vector<Report> reports;
  bool overlapped = false;
};

struct Recorder : Reports {
  std::atomic<int> inside{0};
};

void record(void *user, const char *what, long long done, long long total) {
  Recorder *r = static_cast<Recorder *>(user);
  if (r->inside.fetch_add(1) != 0) r->overlapped = true;
  r->reports.push_back({what, done, total});
  r->inside.fetch_sub(1);
}

// Runs fn with the recorder installed, and removes it again.
template <class F>
Reports recorded(F &&fn) {
  Recorder r;
  kroSetProgress(record, &r);
  fn();
  kroSetProgress(nullptr, nullptr);
  return r;
}

// Reports of one operation: the same work and total, done rising, and
// the last done == total.
void expectOperation(const Reports &r, const std::string &what, long long total, bool steps) {
  ASSERT_FALSE(r.reports.empty()) << what;
  EXPECT_FALSE(r.overlapped) << what;
  long long last = 0;
  for (const Report &p : r.reports) {
    EXPECT_EQ(p.what, what);
    EXPECT_EQ(p.total, total) << what;
    EXPECT_GE(p.done, last) << what;
    EXPECT_LE(p.done, total) << what;
    last = p.done;
  }
  EXPECT_EQ(r.reports.back().done, total) << what;
  // Before the end, only reports of work not yet finished.
  for (size_t i = 0; i + 1 < r.reports.size(); i++) EXPECT_LT(r.reports[i].done, total) << what;
  if (steps) {
    EXPECT_GT(r.reports.size(), 1u) << what << ": no report before the end";
  }
}

TEST(Progress, EachOperationReportsItsWorkAndEnds) {
  // 640x480 truecolour: 30x40 chunks of 16, and a few bands of PNG rows.
  kt::Image im = kt::makeTrueColor(640, 480, true, 3);
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("KRO_THREADS=") + threads);
    kt::ScopedEnv env("KRO_THREADS", threads);
    std::vector<unsigned char> kro2, png;
    expectOperation(recorded([&] { kro2 = kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 16, 2); }); }),
                    "KRO2 chunks written", 30 * 40, true);
    expectOperation(recorded([&] { png = kt::encode([&](FILE *f) { kroImagePng(im.get(), f); }); }),
                    "PNG rows written", 480, true);
    kt::Image back;
    expectOperation(recorded([&] { back = kt::decode(kro2, kroImageCreateFromKro2); }), "KRO2 chunks read",
                    30 * 40, true);
    EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
    // A region reads only its chunks: x 100-299, y 40-79 lie in chunk
    // columns 6-18 and rows 2-4.
    expectOperation(recorded([&] {
                      back = kt::decode(kro2, [](FILE *f) { return kroImageCreateFromKro2Part(f, 100, 40, 200, 40); });
                    }),
                    "KRO2 chunks read", 13 * 3, true);
    ASSERT_TRUE(back);
    expectOperation(recorded([&] { back = kt::decode(png, kroImageCreateFromPng); }), "PNG rows read", 480, true);
    EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
  }
}

TEST(Progress, InterlacedPngRowsCountEveryPass) {
  kt::Image im = kt::makePalette(64, 48, 16, 2);
  kroImageInterlace(im.get(), 1);
  const std::vector<unsigned char> png = kt::encode([&](FILE *f) { kroImagePng(im.get(), f); });
  kt::Image back;
  // libpng hands each of the 7 passes' rows over the full height.
  expectOperation(recorded([&] { back = kt::decode(png, kroImageCreateFromPng); }), "PNG rows read", 7 * 48, true);
  EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
}

TEST(Progress, AFailedOperationStillEnds) {
  kt::Image im = kt::makeTrueColor(320, 160, false, 8);
  std::vector<unsigned char> kro2 = kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 16, 2); });
  // Two thirds in, of the file as version 1 laid it out.
  const size_t summaries = kt::kro2SummaryBytes(kro2), at = (kro2.size() - summaries) * 2 / 3 + summaries;
  for (size_t k = at; k < at + 64; k++) kro2[k] = 0xA5;
  kt::Image back;
  const Reports r = recorded([&] { back = kt::decode(kro2, kroImageCreateFromKro2); });
  EXPECT_FALSE(back);
  expectOperation(r, "KRO2 chunks read", 20 * 10, true);
  // A PNG cut in its image data, through a pipe (from a file, the whole
  // decoder's own read follows the refused check: two operations).
  std::vector<unsigned char> png = kt::encode([&](FILE *f) { kroImagePng(im.get(), f); });
  png.resize(png.size() / 2);
  const Reports p = recorded([&] { back = kt::decodePipe(png, kroImageCreateFromPng); });
  EXPECT_FALSE(back);
  expectOperation(p, "PNG rows read", 160, false);
}

TEST(Progress, NothingOnceRemoved) {
  kt::Image im = kt::makeTrueColor(64, 64, false, 1);
  Recorder r;
  kroSetProgress(record, &r);
  kroSetProgress(nullptr, nullptr);
  kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 16, 2); });
  kt::encode([&](FILE *f) { kroImagePng(im.get(), f); });
  EXPECT_TRUE(r.reports.empty());
}

}  // namespace
