// GIF: the first image of a file, decoded through giflib.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "kro_internal.h"

namespace kro::detail {
namespace {

// giflib reads through this, so nothing depends on the stream having a
// file descriptor, and the data budget can stop a stream that never ends.
struct Source {
  FILE *in;
  uint64_t used = 0;
  uint64_t limit = UINT64_MAX;
  unsigned char head[6] = {};
};

int readSource(GifFileType *gif, GifByteType *buf, int len) {
  auto *s = static_cast<Source *>(gif->UserData);
  if (len <= 0) return 0;
  const uint64_t room = s->limit - s->used;
  const size_t want =
      static_cast<uint64_t>(len) < room ? static_cast<size_t>(len) : static_cast<size_t>(room);
  const size_t got = want ? std::fread(buf, 1, want, s->in) : 0;
  // What giflib then reports as a broken file is a read error, or the
  // image data limit reached.
  if (got < want && std::ferror(s->in)) fail(KRO_E_IO);
  if (static_cast<uint64_t>(len) > room) fail(KRO_E_LIMIT);
  for (size_t i = 0; i < got && s->used + i < sizeof s->head; i++) s->head[s->used + i] = buf[i];
  s->used += got;
  return static_cast<int>(got);
}

struct GifCloser {
  void operator()(GifFileType *gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

// Walks the records before the first image descriptor, keeping the
// transparent index of the last graphic control extension (-1 when it has
// none). False when the file ends, breaks or exceeds the extension limits
// before an image.
bool skipToImage(GifFileType *gif, int *transparent) {
  *transparent = -1;
  uint64_t bytes = 0;
  for (unsigned records = 0;; records++) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return true;
    if (type != EXTENSION_RECORD_TYPE) return false;
    if (records >= kGifMaxExtensions) return fail(KRO_E_LIMIT);
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    // Graphic control block: packed flags, delay (2 bytes), transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
      *transparent = (block[1] & 0x01) ? block[4] : -1;
    while (block) {
      bytes += block[0] + 1u;
      if (bytes > kGifMaxExtensionBytes) return fail(KRO_E_LIMIT);
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
  }
}

// The frame's LZW code stream, read from giflib's raw sub-blocks (giflib
// parses the file; its own LZW decoder was 85% of a run and takes nearly
// three times as long as this one). Sub-blocks are gathered into one buffer so
// that codes, least significant bit first, come out of a 64-bit word
// refilled eight bytes at a time.
class CodeReader {
 public:
  explicit CodeReader(GifFileType *gif) : gif_(gif) {}

  bool start() {
    GifByteType *block = nullptr;
    if (DGifGetCode(gif_, &minCodeSize_, &block) == GIF_ERROR) return false;
    append(block);
    return true;
  }
  int minCodeSize() const { return minCodeSize_; }

  // The next code of `width` bits; false when the data ends first or a
  // read fails.
  __attribute__((always_inline)) bool get(int width, int *code) {
    if (bits_ < width) {
      if (len_ - at_ < 8 && !ended_ && !load()) return false;
      if (len_ - at_ >= 8) {
        // Bytes past the whole ones counted are loaded early; the next
        // refill ORs the same bits in again.
        uint64_t word;
        std::memcpy(&word, buf_ + at_, 8);
        acc_ |= word << bits_;
        const int bytes = (63 - bits_) >> 3;
        at_ += static_cast<size_t>(bytes);
        bits_ += 8 * bytes;
      } else {
        while (bits_ <= 56 && at_ < len_) {
          acc_ |= uint64_t{buf_[at_++]} << bits_;
          bits_ += 8;
        }
        if (bits_ < width) return false;
      }
    }
    *code = static_cast<int>(acc_ & ((uint64_t{1} << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return true;
  }

  // Reads the sub-blocks left after the last pixel, up to the empty one
  // that ends the data.
  bool finish() {
    while (!ended_) {
      GifByteType *block = nullptr;
      if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return false;
      ended_ = block == nullptr;
    }
    return true;
  }

 private:
  void append(const GifByteType *block) {
    if (!block) {
      ended_ = true;
      return;
    }
    std::memcpy(buf_ + len_, block + 1, block[0]);
    len_ += block[0];
  }
  // Moves the unread bytes to the front and appends sub-blocks while they fit.
  __attribute__((noinline)) bool load() {
    std::memmove(buf_, buf_ + at_, len_ - at_);
    len_ -= at_;
    at_ = 0;
    while (!ended_ && len_ + 255 <= sizeof buf_) {
      GifByteType *block = nullptr;
      if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return false;
      append(block);
    }
    return true;
  }

  GifFileType *gif_;
  int minCodeSize_ = 0;
  bool ended_ = false;
  size_t at_ = 0, len_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
  unsigned char buf_[4096];
};

// Single-byte strings for the literal codes, padded for 16-byte loads.
alignas(16) constexpr auto kLiterals = [] {
  std::array<unsigned char, 256 + 16> a{};
  for (int i = 0; i < 256; i++) a[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  return a;
}();

// Decodes exactly n pixels into out. Every table entry is a string that
// already stands in the output (the previous code's string plus one byte),
// so it is kept as a pointer and a length and decoded by copying; literal
// codes point into kLiterals, so every code takes the same path. Code
// widths grow as in giflib; what giflib tolerates in a broken stream (a
// code not yet defined, a minimum code size over 8) is refused.
bool decodeLzw(GifFileType *gif, unsigned char *out, size_t n, int *codeSize) {
  CodeReader rd(gif);
  if (!rd.start()) return false;
  const int minSize = rd.minCodeSize();
  if (minSize < 1 || minSize > 8) return false;
  *codeSize = minSize;
  constexpr int kMaxCodes = 4096;
  const int clear = 1 << minSize;
  const unsigned char *from[kMaxCodes];
  uint16_t lens[kMaxCodes];
  for (int i = 0; i < clear; i++) {
    from[i] = kLiterals.data() + i;
    lens[i] = 1;
  }
  int width = minSize + 1, widthEnd = 1 << width, running = clear + 2, next = clear + 2;
  bool havePrev = false;
  const unsigned char *prev = nullptr;
  uint32_t prevLen = 0;
  size_t p = 0;
  while (p < n) {
    int code = 0;
    if (!rd.get(width, &code)) return false;
    // giflib counts every code read, clear and end codes too, up to 4097.
    if (running < kMaxCodes + 1 && ++running > widthEnd && width < 12) {
      widthEnd <<= 1;
      width++;
    }
    if (static_cast<unsigned>(code - clear) < 2) {
      if (code != clear) return false;  // end of information before the last pixel
      width = minSize + 1;
      widthEnd = 1 << width;
      running = next = clear + 2;
      havePrev = false;
      continue;
    }
    const unsigned char *src = nullptr;
    uint32_t copy = 0, len = 0;
    if (code < next) {
      src = from[code];
      len = copy = lens[code];
    } else if (code == next && havePrev && next < kMaxCodes) {
      // Not yet in the table: the previous string and its own first byte.
      src = prev;
      copy = prevLen;
      len = prevLen + 1;
    } else {
      return false;
    }
    // The source ends at or before p. Short strings (most of them) move as
    // one 16-byte block while it fits; the bytes past the string are
    // rewritten by the codes that follow.
    unsigned char *const dst = out + p;
    const size_t room = n - p;
    if (room >= 16 && copy <= 16) {
      unsigned char block[16];
      std::memcpy(block, src, 16);
      std::memcpy(dst, block, 16);
    } else {
      std::memcpy(dst, src, std::min<size_t>(copy, room));
    }
    if (len > copy && room > copy) dst[copy] = src[0];
    p += std::min<size_t>(len, room);
    if (havePrev && next < kMaxCodes) {
      from[next] = prev;
      lens[next] = static_cast<uint16_t>(prevLen + 1);
      next++;
    }
    havePrev = true;
    prev = dst;
    prevLen = len;
  }
  return rd.finish();
}

// Decodes the frame onto the screen-sized image, the rest of the screen
// `bg`; nothing is written before the data has decoded, so a short file
// claiming a large screen touches none of its pages. A frame as wide as
// the screen, not interlaced and not below it, is decoded in place; any
// other goes through a frame-sized buffer, from which its rows are put in
// order and only what lies on the screen is kept. *codeSize is the LZW
// minimum code size.
bool readFrame(GifFileType *gif, kroImagePtr im, const GifImageDesc &d, int bg, int *codeSize) {
  const int sx = im->sx, sy = im->sy;
  const size_t stride = static_cast<size_t>(sx), w = static_cast<size_t>(d.Width);
  unsigned char *const px = im->pixels;
  size_t n = 0;
  if (!mulSize(w, static_cast<size_t>(d.Height), &n)) return fail(KRO_E_LIMIT);
  if (!d.Interlace && d.Left == 0 && d.Width == sx && d.Top + d.Height <= sy) {
    const size_t above = static_cast<size_t>(d.Top) * stride;
    if (!decodeLzw(gif, px + above, n, codeSize)) return false;
    std::memset(px, bg, above);
    std::memset(px + above + n, bg, stride * static_cast<size_t>(sy) - above - n);
    return true;
  }

  const MemoryCharge charge(n);
  if (!charge.ok()) return fail(KRO_E_LIMIT);
  std::unique_ptr<unsigned char[]> frame(new unsigned char[n]);
  if (!decodeLzw(gif, frame.get(), n, codeSize)) return false;
  const bool covers = d.Left == 0 && d.Top == 0 && d.Width >= sx && d.Height >= sy;
  if (!covers) std::memset(px, bg, stride * static_cast<size_t>(sy));
  if (d.Left >= sx) return true;
  const size_t visible = std::min(w, static_cast<size_t>(sx - d.Left));
  static const int kPassStart[4] = {0, 4, 2, 1}, kPassStep[4] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  const unsigned char *src = frame.get();
  for (int pass = 0; pass < passes; pass++) {
    const int first = d.Interlace ? kPassStart[pass] : 0, step = d.Interlace ? kPassStep[pass] : 1;
    for (int r = first; r < d.Height; r += step, src += w) {
      const int y = d.Top + r;
      if (y < sy)
        std::memcpy(px + static_cast<size_t>(y) * stride + static_cast<size_t>(d.Left), src, visible);
    }
  }
  return true;
}

kroImagePtr gifRead(FILE *in) {
  Source src{in};
  int err = 0;
  Gif gif(DGifOpen(&src, readSource, &err));
  if (!gif) return nullptr;
  if (std::memcmp(src.head, "GIF87a", 6) != 0 && std::memcmp(src.head, "GIF89a", 6) != 0) return nullptr;
  const int sx = gif->SWidth, sy = gif->SHeight;
  if (sx < 1 || sy < 1) return nullptr;
  if (!validSize(sx, sy)) return failNull(KRO_E_LIMIT);

  int transparent = -1;
  if (!skipToImage(gif.get(), &transparent)) return nullptr;
  // The header only: DGifGetImageDesc would also start a saved-image list.
  if (DGifGetImageHeader(gif.get()) == GIF_ERROR) return nullptr;
  const GifImageDesc d = gif->Image;
  // No table at all: the default grey ramp, sized once the code size is read.
  const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (map && (!map->Colors || map->ColorCount < 2 || map->ColorCount > KRO_MAX_COLORS)) return nullptr;
  if (d.Width < 1 || d.Height < 1 || d.Left < 0 || d.Top < 0) return nullptr;
  const uint64_t frame = static_cast<uint64_t>(d.Width) * static_cast<uint64_t>(d.Height);
  if (frame > KRO_MAX_PIXELS) return failNull(KRO_E_LIMIT);
  // A screen far larger than its first frame is background the file never
  // paid for: past kGifFreeScreenPixels the frame must cover half of it.
  const uint64_t screen = static_cast<uint64_t>(sx) * static_cast<uint64_t>(sy);
  const uint64_t shownW = d.Left < sx ? std::min<uint64_t>(d.Width, static_cast<uint64_t>(sx - d.Left)) : 0;
  const uint64_t shownH = d.Top < sy ? std::min<uint64_t>(d.Height, static_cast<uint64_t>(sy - d.Top)) : 0;
  if (screen > kGifFreeScreenPixels && shownW * shownH * 2 < screen) return failNull(KRO_E_LIMIT);
  src.limit = src.used + frame * kGifDataBytesPerPixel + kGifDataSlack;

  OwnedImage im(newImage(sx, sy, false));
  if (!im) return nullptr;
  // The background index names an entry of the global table; it is used
  // when the frame's table has that entry too.
  const int bg = map && gif->SColorMap && gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0;
  int codeSize = 0;
  if (!readFrame(gif.get(), im.get(), d, bg, &codeSize)) return nullptr;
  const size_t count = static_cast<size_t>(sx) * static_cast<size_t>(sy);

  const int entries = map ? map->ColorCount : 1 << codeSize;
  unsigned char top = 0;
  for (size_t i = 0; i < count; i++) top = std::max(top, im->pixels[i]);
  // Indexes past the colour table count as entries (opaque black, as
  // newImage left them), so every pixel has a colour.
  im->colorsTotal = std::max(entries, top + 1);
  for (int i = 0; i < entries; i++) {
    // The ramp runs from black to white over the code size's 2^n entries.
    const int grey = entries > 1 ? i * 255 / (entries - 1) : 0;
    im->red[i] = map ? map->Colors[i].Red : grey;
    im->green[i] = map ? map->Colors[i].Green : grey;
    im->blue[i] = map ? map->Colors[i].Blue : grey;
  }
  // An index no pixel can have names nothing and is dropped.
  if (transparent >= 0 && transparent < im->colorsTotal) {
    im->transparent = transparent;
    im->alpha[transparent] = KRO_ALPHA_TRANSPARENT;
  }
  im->interlace = d.Interlace ? 1 : 0;
  return im.release();
}

}  // namespace
}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

kroImagePtr kroImageCreateFromGif(FILE *in) {
  return decodeEntry(in, [&] { return gifRead(in); });
}

}  // extern "C"
