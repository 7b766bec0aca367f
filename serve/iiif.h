// The IIIF Image API 3.0 request forms of compliance level 2: parsing a
// request path and resolving it against a picture into a plan (what to
// read, at what size, turned how). Pure functions, so the parser can be
// fuzzed and tested without a server.
#ifndef KRO_SERVE_IIIF_H
#define KRO_SERVE_IIIF_H

#include <string>
#include <string_view>

namespace kro::serve {

// An HTTP status and a short plain reason for the body.
struct Verdict {
  int status = 200;
  std::string reason;
  bool ok() const { return status == 200; }
};

// What a path below the prefix asks for.
struct Request {
  enum Kind { kInfo, kImage, kBase } kind = kImage;  // kBase: a bare identifier
  std::string identifier;
  // region
  enum Region { kFull, kSquare, kPixels, kPercent } region = kFull;
  double rx = 0, ry = 0, rw = 0, rh = 0;
  // size
  enum Size { kMax, kWidth, kHeight, kPct, kExact, kFit } size = kMax;
  bool upscale = false;
  double sw = 0, sh = 0;  // kPct: sw is the percentage
  // rotation: degrees clockwise after an optional mirror
  bool mirror = false;
  double degrees = 0;
  enum Quality { kDefault, kColor, kGray, kBitonal } quality = kDefault;
  enum Format { kJpg, kPng } format = kJpg;
};

// Limits info.json states; a request past them is refused.
struct Limits {
  long long maxWidth = 4096, maxHeight = 4096, maxArea = 4096LL * 4096;
};

// Parses `path`, the part after "/iiif/" (still %-decoded by the caller).
// 400 for syntax, 501 for a well-formed form beyond level 2 (an arbitrary
// rotation, another format).
Verdict parseRequest(std::string_view path, Request *out);

// A request resolved against a width x height picture.
struct Plan {
  int x = 0, y = 0, w = 0, h = 0;  // region in picture pixels, inside it
  int outW = 0, outH = 0;          // size before rotation
  int quarterTurns = 0;            // 0 .. 3, clockwise
  bool mirror = false;
  Request::Quality quality = Request::kDefault;
  Request::Format format = Request::kJpg;
};
Verdict planRequest(const Request &r, int width, int height, const Limits &limits, Plan *out);

}  // namespace kro::serve

#endif  // KRO_SERVE_IIIF_H
