// Renders a planned IIIF request from a KRO2 file: reads the region from
// the level nearest above the asked size, a band of chunk rows at a time,
// reduces it by area average (alpha weighted, as the levels are made),
// turns it and encodes it.
#ifndef KRO_SERVE_RENDER_H
#define KRO_SERVE_RENDER_H

#include <string>
#include <vector>

#include "iiif.h"
#include "kro.h"

namespace kro::serve {

// Most picture pixels one request may read. With levels a request reads
// under 4 times its output (maxArea, 2^24), so only a file without levels
// meets it, for reduced views of a large region: those get 501 rather
// than minutes of decoding.
inline constexpr long long kMaxSourcePixels = 1LL << 27;

// The level a plan reads from: the smallest one still at least as large
// as the output in both directions (level 0 when upscaling).
int chooseLevel(kroKro2Ptr f, const Plan &p);

// Encodes the plan's picture into *body (JPEG or PNG bytes). A failure
// gives its status: 500 for a file that no longer reads, 501 past
// kMaxSourcePixels.
Verdict render(kroKro2Ptr f, const Plan &p, std::string *body);

// The output pixels of a plan before encoding, as packed kro colours,
// outW x outH after rotation (tests compare them with a reference).
Verdict renderPixels(kroKro2Ptr f, const Plan &p, std::vector<int> *pixels, int *w, int *h);

}  // namespace kro::serve

#endif  // KRO_SERVE_RENDER_H
