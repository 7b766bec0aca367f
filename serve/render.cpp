// Renders planned IIIF requests (render.h).
#include "render.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

namespace kro::serve {

namespace {

struct ImageFree {
  void operator()(kroImagePtr im) const { kroImageDestroy(im); }
};
using Image = std::unique_ptr<kroImageStruct, ImageFree>;

// Where output pixel i takes its source: the source cells [lo(i), hi(i)),
// a partition of the source when reducing, one cell when enlarging.
struct Span {
  long long src, out;
  long long lo(long long i) const { return i * src / out; }
  long long hi(long long i) const { return std::max(lo(i) + 1, (i + 1) * src / out); }
};

// Alpha-weighted sums of the source pixels that make one output pixel.
struct Cell {
  uint64_t r = 0, g = 0, b = 0, weight = 0, count = 0;
  int last = 0;  // a cell of one pixel (an enlargement) gives it back as it is
  void add(int c) {
    last = c;
    const uint64_t w = 127 - kroTrueColorGetAlpha(c);
    r += w * kroTrueColorGetRed(c), g += w * kroTrueColorGetGreen(c), b += w * kroTrueColorGetBlue(c);
    weight += w, ++count;
  }
  int colour() const {
    if (count == 1) return last;
    if (weight == 0) return kroTrueColorAlpha(0, 0, 0, KRO_ALPHA_TRANSPARENT);
    const auto avg = [&](uint64_t s) { return static_cast<int>((s + weight / 2) / weight); };
    const int alpha = 127 - static_cast<int>((weight + count / 2) / count);
    return kroTrueColorAlpha(avg(r), avg(g), avg(b), alpha);
  }
};

// A pixel of a band as a packed colour (a palette entry as it shows).
int colourAt(const kroImageStruct &im, size_t i) {
  if (im.trueColor) return im.tpixels[i] & 0x7FFFFFFF;
  const int k = im.pixels[i];
  if (k >= im.colorsTotal) return kroTrueColorAlpha(0, 0, 0, 0);
  const int a = k == im.transparent ? KRO_ALPHA_TRANSPARENT : im.alpha[k];
  return kroTrueColorAlpha(im.red[k], im.green[k], im.blue[k], a);
}

int grey(int c) {
  const int y = (kroTrueColorGetRed(c) * 299 + kroTrueColorGetGreen(c) * 587 +
                 kroTrueColorGetBlue(c) * 114 + 500) / 1000;
  return y;
}

void applyQuality(std::vector<int> &px, Request::Quality q) {
  if (q != Request::kGray && q != Request::kBitonal) return;
  for (int &c : px) {
    int y = grey(c);
    if (q == Request::kBitonal) y = y >= 128 ? 255 : 0;
    c = kroTrueColorAlpha(y, y, y, kroTrueColorGetAlpha(c));
  }
}

// Mirrors (before turning, as the API orders them) and turns clockwise.
void orient(std::vector<int> &px, int *w, int *h, int quarterTurns, bool mirror) {
  const int sw = *w, sh = *h;
  if (mirror)
    for (int y = 0; y < sh; ++y) std::reverse(px.begin() + size_t(y) * sw, px.begin() + size_t(y + 1) * sw);
  if (quarterTurns == 0) return;
  std::vector<int> out(px.size());
  const bool swap = quarterTurns % 2 == 1;
  const int dw = swap ? sh : sw;
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      int dx = x, dy = y;
      if (quarterTurns == 1) dx = sh - 1 - y, dy = x;
      if (quarterTurns == 2) dx = sw - 1 - x, dy = sh - 1 - y;
      if (quarterTurns == 3) dx = y, dy = sw - 1 - x;
      out[size_t(dy) * dw + dx] = px[size_t(y) * sw + x];
    }
  px.swap(out);
  if (swap) std::swap(*w, *h);
}

}  // namespace

int chooseLevel(kroKro2Ptr f, const Plan &p) {
  for (int l = kroKro2Levels(f) - 1; l > 0; --l) {
    const double s = static_cast<double>(1LL << l);
    if (p.w / s >= p.outW && p.h / s >= p.outH) return l;
  }
  return 0;
}

Verdict renderPixels(kroKro2Ptr f, const Plan &p, std::vector<int> *pixels, int *outW, int *outH) {
  const int level = chooseLevel(f, p);
  int lw = 0, lh = 0, cs = 0;
  if (!kroKro2LevelInfo(f, level, &lw, &lh, nullptr, &cs)) return {500, "the file no longer reads"};
  const long long scale = 1LL << level;
  const long long x0 = p.x / scale, y0 = p.y / scale;
  const long long x1 = std::min<long long>(lw, (p.x + p.w + scale - 1) / scale);
  const long long y1 = std::min<long long>(lh, (p.y + p.h + scale - 1) / scale);
  const long long srcW = x1 - x0, srcH = y1 - y0;
  if (srcW * srcH > kMaxSourcePixels)
    return {501, "a reduced view this large needs levels in the file (kro levels)"};
  const Span cols{srcW, p.outW}, rows{srcH, p.outH};
  // Each output column's source columns, worked out once, not for every
  // source row.
  std::vector<std::pair<long long, long long>> colSpan(size_t(p.outW));
  for (long long ox = 0; ox < p.outW; ++ox) colSpan[size_t(ox)] = {cols.lo(ox), cols.hi(ox)};

  std::vector<int> out(size_t(p.outW) * p.outH);
  std::deque<std::vector<Cell>> live;  // output rows first .. first + live.size() - 1
  long long first = 0;
  // Bands of whole chunk rows, up to about 16 Mpixels, so each chunk is
  // decoded once and memory stays bounded whatever the region.
  const long long bandRows = std::max<long long>(1, (1LL << 24) / (srcW * cs)) * cs;
  for (long long top = y0; top < y1;) {
    const long long bottom = std::min(y1, (top / bandRows + 1) * bandRows);
    Image band(kroKro2Read(f, level, static_cast<int>(x0), static_cast<int>(top), static_cast<int>(srcW),
                           static_cast<int>(bottom - top)));
    if (!band || band->sx != srcW || band->sy != bottom - top) return {500, "the file no longer reads"};
    const long long a = top - y0, b = bottom - y0;  // band rows, relative to the region
    if (srcW == p.outW && srcH == p.outH) {  // a tile at its level's scale: a copy
      int *to = out.data() + a * srcW;
      const long long n = (b - a) * srcW;
      if (band->trueColor)
        for (long long i = 0; i < n; ++i) to[i] = band->tpixels[i] & 0x7FFFFFFF;
      else
        for (long long i = 0; i < n; ++i) to[i] = colourAt(*band, size_t(i));
      top = bottom;
      continue;
    }
    for (long long oy = first; oy < p.outH && rows.lo(oy) < b; ++oy) {
      if (oy - first >= static_cast<long long>(live.size())) live.emplace_back(size_t(p.outW));
      std::vector<Cell> &cells = live[size_t(oy - first)];
      for (long long s = std::max(a, rows.lo(oy)); s < std::min(b, rows.hi(oy)); ++s) {
        const size_t base = size_t(s - a) * size_t(srcW);
        for (long long ox = 0; ox < p.outW; ++ox)
          for (long long c = colSpan[size_t(ox)].first; c < colSpan[size_t(ox)].second; ++c)
            cells[size_t(ox)].add(colourAt(*band, base + c));
      }
    }
    while (first < p.outH && rows.hi(first) <= b) {
      for (int ox = 0; ox < p.outW; ++ox) out[size_t(first) * p.outW + ox] = live.front()[ox].colour();
      live.pop_front();
      ++first;
    }
    top = bottom;
  }
  int w = p.outW, h = p.outH;
  orient(out, &w, &h, p.quarterTurns, p.mirror);
  applyQuality(out, p.quality);
  pixels->swap(out);
  *outW = w, *outH = h;
  return {};
}

Verdict render(kroKro2Ptr f, const Plan &p, std::string *body) {
  std::vector<int> px;
  int w = 0, h = 0;
  if (Verdict v = renderPixels(f, p, &px, &w, &h); !v.ok()) return v;
  Image im(kroImageCreateTrueColor(w, h));
  if (!im) return {500, "out of memory"};
  std::copy(px.begin(), px.end(), im->tpixels);
  if (p.format == Request::kJpg)  // JPEG has no alpha: over white, as viewers show it
    for (size_t i = 0; i < px.size(); ++i) {
      const int c = px[i], a = kroTrueColorGetAlpha(c);
      if (a == 0) continue;
      const auto over = [a](int v) { return (v * (127 - a) + 255 * a + 63) / 127; };
      im->tpixels[i] = kroTrueColorAlpha(over(kroTrueColorGetRed(c)), over(kroTrueColorGetGreen(c)),
                                         over(kroTrueColorGetBlue(c)), 0);
    }
  char *buf = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&buf, &size);
  if (!mem) return {500, "out of memory"};
  if (p.format == Request::kJpg)
    kroImageJpeg(im.get(), mem, 85);
  else
    kroImagePng(im.get(), mem);
  const bool failed = kroLastError() != KRO_OK || ferror(mem);
  if (fclose(mem) != 0 || failed || size == 0) {
    free(buf);
    return {500, "the picture could not be encoded"};
  }
  body->assign(buf, size);
  free(buf);
  return {};
}

}  // namespace kro::serve
