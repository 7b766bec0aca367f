// IIIF Image API 3.0 request parsing and planning (iiif.h).
#include "iiif.h"

#include <cmath>
#include <vector>

namespace kro::serve {

namespace {

Verdict bad(std::string reason) { return {400, std::move(reason)}; }

// Keeps empty fields: "a//b" gives three parts, a trailing separator adds an empty last one, and
// empty input gives one empty part, so the result is never empty. The parts point into the
// caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A whole number of at most 9 digits: larger ones are no picture's pixels,
// and keeping them small keeps every product below in range.
bool wholeNumber(std::string_view s, double *out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = static_cast<double>(v);
  return true;
}

// A decimal without sign or exponent ("12", "12.5", ".5"), below 10^9.
bool decimal(std::string_view s, double *out) {
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot), frac;
  // Only the first dot splits the text; a second one lands in frac and fails its digit check.
  if (dot != std::string_view::npos) frac = s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  if (whole.size() > 9 || frac.size() > 9) return false;
  double v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  double scale = 0.1;
  for (char c : frac) {
    if (c < '0' || c > '9') return false;
    v += (c - '0') * scale;
    scale /= 10;
  }
  *out = v;
  return true;
}

// On failure v may be partly written, so callers read it only after true.
bool fourNumbers(std::string_view s, bool percent, double v[4]) {
  const auto parts = split(s, ',');
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (!(percent ? decimal(parts[i], &v[i]) : wholeNumber(parts[i], &v[i]))) return false;
  return true;
}

Verdict parseRegion(std::string_view s, Request *r) {
  double v[4];
  if (s == "full") {
    r->region = Request::kFull;
  } else if (s == "square") {
    // A malformed "pct:" falls through to the pixel form, where its letters fail the digit check,
    // and so ends in the same error.
    r->region = Request::kSquare;
  } else if (s.substr(0, 4) == "pct:" && fourNumbers(s.substr(4), true, v)) {
    r->region = Request::kPercent;
    r->rx = v[0], r->ry = v[1], r->rw = v[2], r->rh = v[3];
  } else if (fourNumbers(s, false, v)) {
    r->region = Request::kPixels;
    r->rx = v[0], r->ry = v[1], r->rw = v[2], r->rh = v[3];
  } else {
    return bad("region is not full, square, x,y,w,h or pct:x,y,w,h");
  }
  return {};
}

Verdict parseSize(std::string_view s, Request *r) {
  // The '^' must precede the '!': "^!200,100" parses, while in "!^200,100" the '^' reaches
  // wholeNumber and is rejected.
  if (!s.empty() && s[0] == '^') {
    r->upscale = true;
    s.remove_prefix(1);
  }
  const char *form = "size is not max, w,, ,h, pct:n, w,h or !w,h";
  if (s == "max") {
    r->size = Request::kMax;
    return {};
  }
  if (s.substr(0, 4) == "pct:") {
    r->size = Request::kPct;
    // For pct, sw holds the percentage rather than a width. Zero parses here and is refused by
    // planSize.
    return decimal(s.substr(4), &r->sw) ? Verdict{} : bad(form);
  }
  bool fit = false;
  if (!s.empty() && s[0] == '!') {
    fit = true;
    s.remove_prefix(1);
  }
  const auto parts = split(s, ',');
  if (parts.size() != 2) return bad(form);
  // An empty side is left unset and the form is chosen from which sides are present: "200," is a
  // width, ",100" a height, and "," alone is an error.
  const bool hasW = !parts[0].empty(), hasH = !parts[1].empty();
  if ((hasW && !wholeNumber(parts[0], &r->sw)) || (hasH && !wholeNumber(parts[1], &r->sh)))
    return bad(form);
  if (fit && !(hasW && hasH)) return bad(form);
  if (hasW && hasH)
    r->size = fit ? Request::kFit : Request::kExact;
  else if (hasW)
    r->size = Request::kWidth;
  else if (hasH)
    r->size = Request::kHeight;
  else
    return bad(form);
  return {};
}

Verdict parseRotation(std::string_view s, Request *r) {
  if (!s.empty() && s[0] == '!') {
    r->mirror = true;
    s.remove_prefix(1);
  }
  // decimal accepts no sign, so only the upper bound needs a check.
  if (!decimal(s, &r->degrees) || r->degrees > 360)
    return bad("rotation is not a number of degrees from 0 to 360");
  // A valid angle such as 22.5 gets 501 rather than 400: the request is well formed but not
  // served.
  if (std::fmod(r->degrees, 90) != 0) return {501, "only rotations by multiples of 90 degrees are served"};
  return {};
}

Verdict parseQualityFormat(std::string_view s, Request *r) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return bad("quality.format expected");
  const std::string_view q = s.substr(0, dot), f = s.substr(dot + 1);
  if (q == "default")
    r->quality = Request::kDefault;
  else if (q == "color")
    r->quality = Request::kColor;
  else if (q == "gray")
    r->quality = Request::kGray;
  else if (q == "bitonal")
    r->quality = Request::kBitonal;
  else
    return bad("quality is not default, color, gray or bitonal");
  if (f == "jpg")
    r->format = Request::kJpg;
  else if (f == "png")
    r->format = Request::kPng;
  else if (f == "gif" || f == "webp" || f == "tif" || f == "jp2" || f == "pdf")
    return {501, "only jpg and png are served"};
  else
    return bad("format is not jpg or png");
  return {};
}

// Fits w x h inside the limits, keeping the aspect ratio; only `upscale`
// lets it grow.
void fitLimits(const Limits &l, bool upscale, double w, double h, int *outW, int *outH) {
  // 1e9 stands for no cap of its own, leaving the limits to decide. A 4000x3000 region under
  // limits of 2000 wide, 2000 high and 3000000 in area gets scale 0.5, so 2000x1500. Flooring the
  // sides keeps rounding from pushing one past its limit.
  double scale = upscale ? 1e9 : 1;
  scale = std::min(scale, static_cast<double>(l.maxWidth) / w);
  scale = std::min(scale, static_cast<double>(l.maxHeight) / h);
  scale = std::min(scale, std::sqrt(static_cast<double>(l.maxArea) / (w * h)));
  *outW = std::max(1, static_cast<int>(std::floor(w * scale)));
  *outH = std::max(1, static_cast<int>(std::floor(h * scale)));
}

int roundSide(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

Verdict planRegion(const Request &r, int width, int height, Plan *p) {
  double x = 0, y = 0, w = width, h = height;
  switch (r.region) {
    case Request::kFull:
      break;
    case Request::kSquare: {
      const int side = std::min(width, height);
      // Integer division keeps the origin on a whole pixel: 301x200 gives side 200 at x = 50.
      x = (width - side) / 2, y = (height - side) / 2, w = h = side;
      break;
    }
    case Request::kPixels:
      x = r.rx, y = r.ry, w = r.rw, h = r.rh;
      break;
    case Request::kPercent:
      // On a 333x200 image, pct:10,10,25,0.1 gives x 33, y 20, w 83, and a height of 0.2 raised to
      // 1. A requested 0 stays 0, so the check below still refuses it.
      x = std::floor(r.rx * width / 100), y = std::floor(r.ry * height / 100);
      w = r.rw > 0 ? std::max(1.0, std::round(r.rw * width / 100)) : 0;
      h = r.rh > 0 ? std::max(1.0, std::round(r.rh * height / 100)) : 0;
      break;
  }
  if (w <= 0 || h <= 0) return bad("region has no width or height");
  // With the origin inside the image, clipping below leaves at least one pixel per side, which
  // planSize needs because it divides by them.
  if (x >= width || y >= height) return bad("region lies outside the image");
  p->x = static_cast<int>(x), p->y = static_cast<int>(y);
  p->w = static_cast<int>(std::min(w, width - x)), p->h = static_cast<int>(std::min(h, height - y));
  return {};
}

Verdict planSize(const Request &r, const Limits &limits, Plan *p) {
  // Sizes are relative to the region after clipping, so planRegion must have filled p first.
  const double rw = p->w, rh = p->h;
  double w = rw, h = rh;
  switch (r.size) {
    case Request::kMax:
      // Shrinks to the limits instead of failing, so the checks below are not needed.
      fitLimits(limits, r.upscale, rw, rh, &p->outW, &p->outH);
      return {};
    case Request::kWidth:
      w = r.sw, h = rh * r.sw / rw;
      break;
    case Request::kHeight:
      h = r.sh, w = rw * r.sh / rh;
      break;
    case Request::kPct:
      w = rw * r.sw / 100, h = rh * r.sw / 100;
      if (r.sw <= 0) return bad("size is 0%");
      break;
    case Request::kExact:
      w = r.sw, h = r.sh;
      break;
    case Request::kFit: {
      // A 600x400 region in !300,300 takes scale 0.5, giving 300x200. The 1e-9 stops a product a
      // hair under a whole number from losing a pixel. The scale may exceed 1, which the upscale
      // check below then refuses without '^'.
      const double scale = std::min(r.sw / rw, r.sh / rh);
      w = std::floor(rw * scale + 1e-9), h = std::floor(rh * scale + 1e-9);
      break;
    }
  }
  // Tests the requested numbers, since roundSide would turn a zero side into 1.
  if ((r.size != Request::kHeight && r.size != Request::kPct && r.sw <= 0) ||
      (r.size != Request::kWidth && r.size != Request::kPct && r.sh <= 0))
    return bad("size has a side of 0");
  // Must come before roundSide: "999999999," on a 10x20000 region derives a height near 2e12, too
  // large for an int.
  if (w > 1e9 || h > 1e9) return bad("size exceeds the limits in info.json");
  p->outW = roundSide(w), p->outH = roundSide(h);
  if (!r.upscale && (p->outW > p->w || p->outH > p->h))
    return bad("size is larger than the region (use ^ to upscale)");
  // The area is multiplied as long long because two sides that fit an int can have a product that
  // doesn't.
  if (p->outW > limits.maxWidth || p->outH > limits.maxHeight ||
      static_cast<long long>(p->outW) * p->outH > limits.maxArea)
    return bad("size exceeds the limits in info.json");
  return {};
}

}  // namespace

// Builds the request in a local, so out is untouched on failure. The identifier is copied as it
// stands, without decoding.
Verdict parseRequest(std::string_view path, Request *out) {
  Request r;
  const auto parts = split(path, '/');
  if (parts[0].empty()) return bad("no identifier");
  r.identifier = std::string(parts[0]);
  if (parts.size() == 1) {
    r.kind = Request::kBase;
  } else if (parts.size() == 2 && parts[1] == "info.json") {
    r.kind = Request::kInfo;
  } else if (parts.size() == 5) {
    r.kind = Request::kImage;
    // All four parsers run, left to right, before the loop starts; the leftmost failure is the one
    // reported.
    for (Verdict v : {parseRegion(parts[1], &r), parseSize(parts[2], &r), parseRotation(parts[3], &r),
                      parseQualityFormat(parts[4], &r)})
      if (!v.ok()) return v;
  } else {
    return bad("expected {id}/info.json or {id}/{region}/{size}/{rotation}/{quality}.{format}");
  }
  *out = std::move(r);
  return {};
}

// Expects a request that parseRequest accepted. out is written only when both steps succeed.
Verdict planRequest(const Request &r, int width, int height, const Limits &limits, Plan *out) {
  Plan p;
  if (Verdict v = planRegion(r, width, height, &p); !v.ok()) return v;
  if (Verdict v = planSize(r, limits, &p); !v.ok()) return v;
  // 270 gives 3 and 360 wraps to 0. parseRotation has already refused angles between quarter
  // turns.
  p.quarterTurns = static_cast<int>(std::lround(r.degrees / 90)) % 4;
  p.mirror = r.mirror;
  p.quality = r.quality;
  p.format = r.format;
  *out = p;
  return {};
}

}  // namespace kro::serve
