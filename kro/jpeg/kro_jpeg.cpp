// JPEG: decoding and encoding through libjpeg-turbo, straight between the
// file and the image's packed pixels.
#include "kro_internal.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace kro::detail {
namespace {

// A packed colour in memory is B, G, R, A on little-endian machines and
// A, R, G, B on big-endian ones; libjpeg reads and writes either layout
// itself, so no row is converted on the way. The fourth byte (alpha, which
// must end up 0 = opaque) is left undefined by libjpeg and cleared after.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr J_COLOR_SPACE kPackedSpace = JCS_EXT_XRGB;
#else
constexpr J_COLOR_SPACE kPackedSpace = JCS_EXT_BGRX;
#endif
static_assert(sizeof(int) == 4, "a packed colour is four bytes");

// Rows handed to libjpeg per call; it uses at most what it can fill.
constexpr int kRowBatch = 16;
// Bytes read from the file at a time, by the pre-scan and by libjpeg.
constexpr size_t kReadBlock = size_t{64} << 10;
// libjpeg's own small allocations (tables, row and MCU buffers), which the
// memory ceiling leaves to its fixed allowance.
constexpr size_t kCodecAllowance = size_t{4} << 20;

bool scanBudgetExceeded(uint64_t scans, uint64_t width, uint64_t height) {
  return scans > static_cast<uint64_t>(kJpegMaxScans) || scans * width * height > kJpegMaxScanPixels;
}

// ---- Pre-scan ---------------------------------------------------------------
// Walks the stream's markers as libjpeg will (garbage between markers
// skipped, stuffed bytes and restart markers inside scan data) up to EOI,
// so that what would be refused after the decode is refused before libjpeg
// or the image allocates anything: past the scan budget, a 12-bit frame, a
// component whose DC no scan carries, an arithmetic-coded stream without
// EOI, and Huffman data too short for its blocks (every block of a scan
// that carries DC takes at least one bit, two in a sequential scan).
class PreScan {
 public:
  enum Verdict { kMore, kEnd, kRefuse };

  Verdict feed(const unsigned char *p, size_t n) {
    const Verdict v = walk(p, n);
    fed_ += n;
    return v;
  }
  // The stream ended (without EOI when the walk had not met it).
  void finish() {
    if (verdict_ == kMore && inScan_) closeScan(fed_);
  }

  Verdict verdict() const { return verdict_; }
  bool sawEoi() const { return verdict_ == kEnd; }
  bool sawFrame() const { return frame_; }
  bool arithmetic() const { return arithmetic_; }
  uint64_t frameSamples() const { return uint64_t{width_} * height_ * components_; }
  // True when the DC of every component of the frame is in some scan: any
  // scan of a sequential file, a first DC scan of a progressive one.
  bool everyComponentScanned() const {
    return frame_ && components_ > 0 && scanned_ == (uint64_t{1} << components_) - 1;
  }

 private:
  enum State { kSoi0, kSoi1, kHunt, kFill, kLength0, kLength1, kBody, kData, kDataFill };

  Verdict walk(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n && verdict_ == kMore;) {
      const unsigned char c = p[i];
      switch (state_) {
        case kSoi0:
          if (c != 0xFF) return verdict_ = kRefuse;
          state_ = kSoi1;
          i++;
          break;
        case kSoi1:
          if (c != 0xD8) return verdict_ = kRefuse;
          state_ = kHunt;
          i++;
          break;
        case kHunt: {
          const void *ff = std::memchr(p + i, 0xFF, n - i);
          if (!ff) return kMore;
          i = static_cast<size_t>(static_cast<const unsigned char *>(ff) - p) + 1;
          state_ = kFill;
          break;
        }
        case kFill:
          i++;
          if (c == 0xFF) break;
          if (c == 0x00) {  // not a marker: more garbage
            state_ = kHunt;
            break;
          }
          marker(c, fed_ + i);
          break;
        case kLength0:
          length_ = c << 8;
          state_ = kLength1;
          i++;
          break;
        case kLength1:
          length_ |= c;
          left_ = length_ >= 2 ? length_ - 2 : 0;
          held_ = 0;
          state_ = kBody;
          i++;
          if (left_ == 0) endSegment(fed_ + i);
          break;
        case kBody: {
          size_t take = n - i < left_ ? n - i : left_;
          if (code_ == 0xDA || isFrame(code_)) {
            const size_t room = sizeof head_ - held_;
            std::memcpy(head_ + held_, p + i, take < room ? take : room);
            held_ += take < room ? take : room;
          }
          i += take;
          left_ -= take;
          if (left_ == 0) endSegment(fed_ + i);
          break;
        }
        case kData: {
          const void *ff = std::memchr(p + i, 0xFF, n - i);
          if (!ff) return kMore;
          i = static_cast<size_t>(static_cast<const unsigned char *>(ff) - p) + 1;
          state_ = kDataFill;
          break;
        }
        case kDataFill:
          i++;
          if (c == 0xFF) break;
          if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) {  // a stuffed byte, a restart marker
            state_ = kData;
            break;
          }
          marker(c, fed_ + i);
          break;
      }
    }
    return verdict_;
  }

  static bool isFrame(int code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
  }

  // `at`: the offset in the stream just past the marker's code.
  void marker(int code, uint64_t at) {
    if (inScan_) closeScan(at - 2);
    if (verdict_ != kMore) return;
    code_ = code;
    if (code == 0xD9) {
      verdict_ = kEnd;
    } else if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      state_ = kHunt;  // no length follows
    } else {
      state_ = kLength0;
    }
  }

  // `at`: the offset in the stream just past the segment.
  void endSegment(uint64_t at) {
    state_ = kHunt;
    if (isFrame(code_) && !frame_ && held_ >= 6) {
      frame_ = true;
      arithmetic_ = code_ >= 0xC9;
      progressive_ = code_ == 0xC2 || code_ == 0xC6 || code_ == 0xCA || code_ == 0xCE;
      height_ = getU16(head_ + 1);
      width_ = getU16(head_ + 3);
      components_ = head_[5];
      for (int k = 0; k < components_ && k < kMaxComponents && 8 + 3 * k < static_cast<int>(held_); k++) {
        ids_[k] = head_[6 + 3 * k];
        h_[k] = head_[7 + 3 * k] >> 4;
        v_[k] = head_[7 + 3 * k] & 15;
        hMax_ = h_[k] > hMax_ ? h_[k] : hMax_;
        vMax_ = v_[k] > vMax_ ? v_[k] : vMax_;
      }
      if (components_ > kMaxComponents || head_[0] != 8) verdict_ = kRefuse;  // 12-bit samples too
    } else if (code_ == 0xDA) {
      state_ = kData;
      scans_++;
      if (scanBudgetExceeded(scans_, width_, height_)) verdict_ = kRefuse, fail(KRO_E_LIMIT);
      const int count = held_ >= 1 ? head_[0] : 0;
      uint64_t comps = 0;
      for (int s = 0; s < count && 1 + 2 * s < static_cast<int>(held_); s++)
        for (int k = 0; k < components_ && k < kMaxComponents; k++)
          if (ids_[k] == head_[1 + 2 * s]) comps |= uint64_t{1} << k;
      const int params = 1 + 2 * count;  // Ss, Se, Ah and Al follow the components
      const int ss = params < static_cast<int>(held_) ? head_[params] : -1;
      const int se = params + 1 < static_cast<int>(held_) ? head_[params + 1] : -1;
      const int ah = params + 2 < static_cast<int>(held_) ? head_[params + 2] >> 4 : -1;
      if (!progressive_ || (ss == 0 && ah == 0)) scanned_ |= comps;
      // Bits each block of the scan needs at least, Huffman-coded.
      scanBitsPerBlock_ = arithmetic_ || !frame_ || ss != 0 ? 0 : !progressive_ && se > 0 ? 2 : 1;
      scanBlocks_ = blocksIn(comps, count);
      scanStart_ = at;
      inScan_ = true;
    }
  }

  // Blocks of the components in `comps`: in MCUs when several are
  // interleaved, else the component's own blocks.
  uint64_t blocksIn(uint64_t comps, int count) const {
    if (hMax_ == 0 || vMax_ == 0) return 0;
    auto up = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    if (count == 1) {
      for (int k = 0; k < components_ && k < kMaxComponents; k++)
        if (comps >> k & 1) return up(up(width_ * h_[k], hMax_), 8) * up(up(height_ * v_[k], vMax_), 8);
      return 0;
    }
    uint64_t perMcu = 0;
    for (int k = 0; k < components_ && k < kMaxComponents; k++)
      if (comps >> k & 1) perMcu += h_[k] * v_[k];
    return up(width_, 8 * hMax_) * up(height_, 8 * vMax_) * perMcu;
  }

  // A scan's data ended at offset `end` of the stream.
  void closeScan(uint64_t end) {
    inScan_ = false;
    const uint64_t bytes = end > scanStart_ ? end - scanStart_ : 0;
    if (bytes * 8 < scanBlocks_ * scanBitsPerBlock_) verdict_ = kRefuse;
  }

  static constexpr int kMaxComponents = 10;  // libjpeg's MAX_COMPONENTS

  State state_ = kSoi0;
  Verdict verdict_ = kMore;
  uint64_t fed_ = 0;  // bytes of the stream before the current feed
  int code_ = 0;
  uint32_t length_ = 0;
  size_t left_ = 0, held_ = 0;
  unsigned char head_[6 + 3 * 255];
  bool frame_ = false;
  uint32_t width_ = 0, height_ = 0;
  int components_ = 0;
  int ids_[kMaxComponents] = {};
  uint64_t h_[kMaxComponents] = {}, v_[kMaxComponents] = {}, hMax_ = 0, vMax_ = 0;  // sampling factors
  bool arithmetic_ = false, progressive_ = false;
  uint64_t scans_ = 0, scanned_ = 0;
  bool inScan_ = false;
  uint64_t scanStart_ = 0, scanBlocks_ = 0, scanBitsPerBlock_ = 0;
};

// Pre-scans a stream that can seek and goes back to where it started;
// libjpeg then reads the file itself. False when reading failed.
bool preScanFile(FILE *in, long start, PreScan *scan) {
  std::vector<unsigned char> block(kReadBlock);
  while (scan->verdict() == PreScan::kMore) {
    const size_t got = std::fread(block.data(), 1, block.size(), in);
    if (got == 0) break;
    scan->feed(block.data(), got);
  }
  if (std::ferror(in)) return fail(KRO_E_IO);
  std::clearerr(in);
  return std::fseek(in, start, SEEK_SET) == 0;
}

// Reads a stream that cannot seek into *bytes while pre-scanning it, up to
// EOI. The bytes are counted against the memory ceiling in *charge and
// bounded by the frame they describe.
bool preScanPipe(FILE *in, PreScan *scan, std::vector<unsigned char> *bytes, MemoryCharge *charge) {
  for (;;) {
    const uint64_t limit = kJpegMaxPipeMarkerBytes + (scan->sawFrame() ? kJpegMaxBytesPerSample * scan->frameSamples() : 0);
    if (bytes->size() >= limit) return fail(KRO_E_LIMIT);
    if (bytes->size() + kReadBlock > bytes->capacity()) {
      const size_t want = bytes->capacity() < kReadBlock ? kReadBlock : 2 * bytes->capacity();
      *charge = MemoryCharge();
      *charge = MemoryCharge(want);
      if (!charge->ok()) return false;
      bytes->reserve(want);
    }
    const size_t have = bytes->size();
    bytes->resize(have + kReadBlock);
    const size_t got = std::fread(bytes->data() + have, 1, kReadBlock, in);
    bytes->resize(have + got);
    if (got == 0) return !std::ferror(in) || fail(KRO_E_IO);
    if (scan->feed(bytes->data() + have, got) != PreScan::kMore) return true;
  }
}

// ---- libjpeg glue -------------------------------------------------------------

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is ours too
  jmp_buf jump;
};

// libjpeg's errors end here, in the one convention: a code, then the jump
// back to the setjmp of decodeInto or encodeInto, which returns false.
[[noreturn]] void jpegError(j_common_ptr cinfo) {
  const int code = cinfo->err->msg_code;
  fail(code == JERR_OUT_OF_MEMORY                          ? KRO_E_NOMEM
       : code == JERR_FILE_READ || code == JERR_FILE_WRITE ? KRO_E_IO
                                                           : KRO_E_CORRUPT);
  std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// Nothing is printed. A warning that pixels were made up fails the decode:
// data ending inside a scan (libjpeg pads it with grey), bad Huffman or
// arithmetic codes, a missing restart marker, an inconsistent progression.
// Warnings that leave the pixels as the file holds them pass: extraneous
// bytes before a marker, unknown JFIF revisions and Adobe transforms, bad
// scan parameters of a sequential file, a damaged ICC marker.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_ICC:
      return;
    default:
      jpegError(cinfo);
  }
}
void jpegOutput(j_common_ptr) {}

// Called between scans while a multi-scan file is read: the same budget as
// the pre-scan's, in case libjpeg sees a scan the pre-scan did not.
void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
  const uint64_t scans = d->input_scan_number > 0 ? static_cast<uint64_t>(d->input_scan_number) : 0;
  if (scanBudgetExceeded(scans, d->image_width, d->image_height)) fail(KRO_E_LIMIT), jpegError(cinfo);
}

void setupErrors(ErrorManager *err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = jpegError;
  err->pub.emit_message = jpegMessage;
  err->pub.output_message = jpegOutput;
}

// ---- Decoding -------------------------------------------------------------

// libjpeg's input: the file itself, or the bytes a pipe was read into. At
// the end of the data it supplies an EOI marker without a warning: whether
// data was missing is told by libjpeg's own warnings inside a scan and by
// the checks before and after the decode. The data goes to libjpeg in
// slices of under 512 bytes, less than libjpeg-turbo's Huffman decoder asks
// to have buffered for its fast path, which reads a bad code as a zero
// without a warning: on the slow path every code is checked, so a verdict
// does not depend on where a read happened to end.
constexpr size_t kSliceBytes = 511;

struct Source {
  jpeg_source_mgr pub;  // first, so libjpeg's pointer is ours too
  FILE *file;           // null: read from `bytes`
  const unsigned char *bytes;
  size_t size;
  unsigned char *block;  // kReadBlock bytes for the file
  const unsigned char *next;  // what is left of the block or the bytes
  size_t left;
};

const JOCTET kEoi[2] = {0xFF, JPEG_EOI};

boolean fillSource(j_decompress_ptr cinfo) {
  auto *s = reinterpret_cast<Source *>(cinfo->src);
  if (s->left == 0 && s->file) {
    s->left = std::fread(s->block, 1, kReadBlock, s->file);
    if (s->left == 0 && std::ferror(s->file)) fail(KRO_E_IO);  // the data then ends early
    s->next = s->block;
  } else if (s->left == 0 && s->bytes) {
    s->left = s->size;
    s->next = s->bytes;
    s->bytes = nullptr;
  }
  if (s->left == 0) {
    s->pub.next_input_byte = kEoi;
    s->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  const size_t got = s->left < kSliceBytes ? s->left : kSliceBytes;
  s->pub.next_input_byte = s->next;
  s->pub.bytes_in_buffer = got;
  s->next += got;
  s->left -= got;
  return TRUE;
}

void skipSource(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr *src = cinfo->src;
  if (count <= 0) return;
  auto n = static_cast<size_t>(count);
  while (n > src->bytes_in_buffer) {
    n -= src->bytes_in_buffer;
    fillSource(cinfo);
  }
  src->next_input_byte += n;
  src->bytes_in_buffer -= n;
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

struct JpegDecode {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  Source source;
  bool created;
  bool inHeader;       // markers are kept only before the first scan
  bool keptFailed;     // out of memory while keeping one
  bool iccSkipped;     // a piece of an ICC profile was not kept
  size_t keptBytes;
  ImageExtra *extra;   // where kept markers go
  kroImagePtr im;      // owned here until handed to the caller
};

int sourceByte(j_decompress_ptr cinfo) {
  jpeg_source_mgr *src = cinfo->src;
  if (src->bytes_in_buffer == 0) fillSource(cinfo);
  src->bytes_in_buffer--;
  return *src->next_input_byte++;
}

constexpr unsigned char kIccId[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

bool isIccPiece(const JpegKeptMarker &m) {
  return m.code == JPEG_APP0 + 2 && m.data.size() >= sizeof kIccId &&
         std::memcmp(m.data.data(), kIccId, sizeof kIccId) == 0;
}

// APP1 (Exif, XMP), APP2 (ICC) and COM before the first scan are kept for
// the encoder, within kJpegMaxKeptBytes in all; later ones and those past
// the bound are skipped. A length below 2 is read as an empty marker, as
// libjpeg reads any marker it skips. Whether a skipped marker was a piece of
// an ICC profile is noted, so that the pieces kept before it are dropped
// after the header (dropIccPart): a reader finds no profile in a part.
boolean keepMarker(j_decompress_ptr cinfo) {
  auto *d = static_cast<JpegDecode *>(cinfo->client_data);
  const int code = cinfo->unread_marker;
  size_t length = static_cast<size_t>(sourceByte(cinfo)) << 8;
  length |= static_cast<size_t>(sourceByte(cinfo));
  length = length >= 2 ? length - 2 : 0;
  std::vector<unsigned char> *data = nullptr;
  if (d->inHeader && !d->keptFailed && d->keptBytes + length <= kJpegMaxKeptBytes &&
      d->keptBytes + length <= memoryLeft()) {
    try {
      d->extra->jpegMarkers.push_back({static_cast<unsigned char>(code), {}});
      data = &d->extra->jpegMarkers.back().data;
      data->reserve(length);
    } catch (...) {
      data = nullptr;
    }
    if (!data) {
      d->keptFailed = true;  // libjpeg's own allocations would fail next
      jpegError(reinterpret_cast<j_common_ptr>(cinfo));
    }
    d->keptBytes += length;
  }
  const bool skippedInHeader = d->inHeader && !data;
  size_t read = 0;
  bool icc = code == JPEG_APP0 + 2 && length >= sizeof kIccId;
  jpeg_source_mgr *src = cinfo->src;
  while (length > 0) {
    if (src->bytes_in_buffer == 0) fillSource(cinfo);
    const size_t take = length < src->bytes_in_buffer ? length : src->bytes_in_buffer;
    if (data) data->insert(data->end(), src->next_input_byte, src->next_input_byte + take);  // reserved
    for (size_t i = 0; icc && read + i < sizeof kIccId && i < take; i++)
      icc = src->next_input_byte[i] == kIccId[read + i];
    read += take;
    src->next_input_byte += take;
    src->bytes_in_buffer -= take;
    length -= take;
  }
  if (skippedInHeader && icc) d->iccSkipped = true;
  return TRUE;
}

// A profile is kept whole or not at all: when some piece was skipped,
// every piece goes.
void dropIccPart(JpegDecode *d) {
  if (!d->iccSkipped) return;
  std::vector<JpegKeptMarker> &kept = d->extra->jpegMarkers;
  for (const JpegKeptMarker &m : kept)
    if (isIccPiece(m)) d->keptBytes -= m.data.size();
  kept.erase(std::remove_if(kept.begin(), kept.end(), isIccPiece), kept.end());
}

// CMYK samples to a packed colour. Adobe's files (the only CMYK JPEGs in
// practice) store the samples inverted, 255 meaning no ink; they are read
// so whether the Adobe marker survived or not, as Pillow and ImageMagick
// read them: a file that lost its marker would otherwise come out in
// inverted colours.
void cmykRowToPacked(int *row, int sx) {
  auto *b = reinterpret_cast<unsigned char *>(row);
  for (int x = 0; x < sx; x++, b += 4) {
    const int c = b[0], m = b[1], y = b[2], k = b[3];
    const int r = (c * k + 127) / 255, g = (m * k + 127) / 255, bl = (y * k + 127) / 255;
    row[x] = (r << 16) | (g << 8) | bl;
  }
}

// The whole-image coefficient buffer libjpeg allocates in
// jpeg_start_decompress for a file of several scans: two bytes per
// coefficient of every block, rounded up to whole MCUs. 0 for one scan.
bool coefficientBytes(const jpeg_decompress_struct &c, size_t *out) {
  *out = 0;
  if (!c.progressive_mode && c.comps_in_scan >= c.num_components) return true;
  for (int ci = 0; ci < c.num_components; ci++) {
    const jpeg_component_info &comp = c.comp_info[ci];
    const size_t h = static_cast<size_t>(comp.h_samp_factor), v = static_cast<size_t>(comp.v_samp_factor);
    const size_t w = (comp.width_in_blocks + h - 1) / h * h, rows = (comp.height_in_blocks + v - 1) / v * v;
    size_t blocks = 0, bytes = 0;
    if (!mulSize(w, rows, &blocks) || !mulSize(blocks, sizeof(JBLOCK), &bytes) || !addSize(*out, bytes, out))
      return false;
  }
  return true;
}

// After the decode: false when some scanline was not made from the
// file's data although libjpeg warned of nothing (the pre-scan has refused
// these already; this holds to libjpeg's own view of the scans). A
// component whose DC no scan carried is grey. A stream that stops after a
// whole scan is read at the precision its scans give, EOI or not: scans
// lost at the end cannot be told from scans never written. An
// arithmetic-coded scan reads zeros past the data's end without telling,
// so its stream needs its EOI.
bool dataComplete(const jpeg_decompress_struct &c, const PreScan &scan) {
  if (c.progressive_mode) {
    if (!c.coef_bits) return false;
    for (int ci = 0; ci < c.num_components; ci++)
      if (c.coef_bits[ci][0] < 0) return false;
  } else if (!scan.everyComponentScanned()) {
    return false;
  }
  return scan.sawEoi() || !c.arith_code;
}

// Fills d->im. Holds only d and scalars across setjmp; on false the caller
// frees what d holds. *coef is charged for libjpeg's coefficient buffer.
bool decodeInto(JpegDecode *d, const PreScan &scan, MemoryCharge *coef) {
  j_decompress_ptr cinfo = &d->cinfo;
  setupErrors(&d->err);
  cinfo->err = &d->err.pub;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  d->created = true;
  cinfo->client_data = d;
  d->progress.progress_monitor = jpegProgress;
  cinfo->progress = &d->progress;
  d->source.pub.init_source = initSource;
  d->source.pub.fill_input_buffer = fillSource;
  d->source.pub.skip_input_data = skipSource;
  d->source.pub.resync_to_restart = jpeg_resync_to_restart;
  d->source.pub.term_source = termSource;
  cinfo->src = &d->source.pub;
  for (const int code : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_COM}) jpeg_set_marker_processor(cinfo, code, keepMarker);
  d->inHeader = true;
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  d->inHeader = false;
  dropIccPart(d);
  if (cinfo->saw_JFIF_marker) {
    d->extra->jpegJfif = true;
    d->extra->jpegDensityUnit = cinfo->density_unit;
    d->extra->jpegXDensity = cinfo->X_density;
    d->extra->jpegYDensity = cinfo->Y_density;
  }
  d->extra->jpegCharge = MemoryCharge(d->keptBytes);
  if (!d->extra->jpegCharge.ok()) return false;

  // The size is known now, before libjpeg allocates anything for pixels.
  if (cinfo->image_width > static_cast<JDIMENSION>(KRO_MAX_DIM) ||
      cinfo->image_height > static_cast<JDIMENSION>(KRO_MAX_DIM))
    return fail(KRO_E_LIMIT);
  const int sx = static_cast<int>(cinfo->image_width), sy = static_cast<int>(cinfo->image_height);
  if (!validSize(sx, sy)) return fail(KRO_E_LIMIT);

  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk)
    cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->num_components == 1 || cinfo->num_components == 3)
    cinfo->out_color_space = kPackedSpace;
  else
    return false;

  // The image first, then the coefficient buffer, each against the
  // ceiling, so that a file too large for it is refused before libjpeg
  // reads a single scan.
  d->im = newImage(sx, sy, true);
  if (!d->im) return false;
  size_t coefBytes = 0;
  if (!coefficientBytes(*cinfo, &coefBytes)) return false;
  const uint64_t left = memoryLeft();
  *coef = MemoryCharge(coefBytes);
  if (!coef->ok()) return false;
  if (left != UINT64_MAX) {
    const uint64_t cap = left + kCodecAllowance;
    cinfo->mem->max_memory_to_use = cap > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(cap);
  }

  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height ||
      cinfo->output_components != 4)
    return false;

  int *pixels = d->im->tpixels;
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION first = cinfo->output_scanline;
    JSAMPROW rows[kRowBatch];
    int want = sy - static_cast<int>(first);
    want = want < kRowBatch ? want : kRowBatch;
    for (int i = 0; i < want; i++)
      rows[i] = reinterpret_cast<JSAMPROW>(pixels + (static_cast<size_t>(first) + i) * sx);
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(want));
    if (got == 0) return false;
    for (JDIMENSION i = 0; i < got; i++) {
      int *row = pixels + (static_cast<size_t>(first) + i) * sx;
      if (cmyk) {
        cmykRowToPacked(row, sx);
      } else {
        for (int x = 0; x < sx; x++) row[x] &= 0x00FFFFFF;
      }
    }
  }
  // Every scanline is out. What follows the last scan (a missing EOI,
  // trailing bytes, stray markers) cannot change a pixel, so libjpeg is
  // not asked to read it.
  return dataComplete(*cinfo, scan);
}

kroImagePtr jpegRead(FILE *in) {
  if (!in) return nullptr;
  long start = 0;
  uint64_t left = 0;
  bool seekable = false;
  if (!probeStream(in, &start, &left, &seekable)) return nullptr;
  PreScan scan;
  std::vector<unsigned char> piped;
  MemoryCharge pipedCharge;
  if (seekable ? !preScanFile(in, start, &scan) : !preScanPipe(in, &scan, &piped, &pipedCharge))
    return nullptr;
  scan.finish();
  if (scan.verdict() == PreScan::kRefuse || !scan.everyComponentScanned() ||
      (scan.arithmetic() && !scan.sawEoi()))
    return failNull(KRO_E_CORRUPT);  // unless the scan budget said past a limit

  std::vector<unsigned char> block(seekable ? kReadBlock : 0);
  auto extra = std::make_unique<ImageExtra>();
  MemoryCharge coef;
  auto d = std::make_unique<JpegDecode>();
  std::memset(d.get(), 0, sizeof *d);
  d->source.file = seekable ? in : nullptr;
  d->source.bytes = seekable ? nullptr : piped.data();
  d->source.size = piped.size();
  d->source.block = block.data();
  d->extra = extra.get();
  const bool ok = decodeInto(d.get(), scan, &coef);
  if (d->created) jpeg_destroy_decompress(&d->cinfo);
  if (!ok) {
    kroImageDestroy(d->im);
    return nullptr;
  }
  if (extra->jpegMarkers.empty() && !extra->jpegJfif) return d->im;
  d->im->extra = extra.release();
  return d->im;
}

// ---- Encoding -------------------------------------------------------------

struct JpegEncode {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  bool created;
};

// Writes im; `paletteRow` has room for one row and is used only for
// palette images. Holds only raw pointers and scalars across setjmp.
bool encodeInto(JpegEncode *e, kroImagePtr im, FILE *out, int quality, int *paletteRow) {
  j_compress_ptr cinfo = &e->cinfo;
  setupErrors(&e->err);
  cinfo->err = &e->err.pub;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(cinfo);
  e->created = true;
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = static_cast<JDIMENSION>(im->sx);
  cinfo->image_height = static_cast<JDIMENSION>(im->sy);
  cinfo->input_components = 4;
  cinfo->in_color_space = kPackedSpace;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // At high quality thin coloured detail (text) must not bleed: no chroma
  // subsampling, as the common encoders do from 90 up. Optimised Huffman
  // tables are off: libjpeg would buffer the whole image's coefficients
  // (1.5 times the image's memory) and take twice as long, for files 2%
  // smaller.
  if (quality >= 90)
    for (int c = 0; c < cinfo->num_components; c++) {
      cinfo->comp_info[c].h_samp_factor = 1;
      cinfo->comp_info[c].v_samp_factor = 1;
    }
  const auto *extra = static_cast<const ImageExtra *>(im->extra);
  if (extra && extra->jpegJfif) {
    cinfo->density_unit = extra->jpegDensityUnit;
    cinfo->X_density = extra->jpegXDensity;
    cinfo->Y_density = extra->jpegYDensity;
  }
  jpeg_start_compress(cinfo, TRUE);
  // The decoded file's metadata, after the JFIF marker libjpeg wrote.
  if (extra)
    for (const JpegKeptMarker &m : extra->jpegMarkers)
      jpeg_write_marker(cinfo, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
  const int sx = im->sx;
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION y = cinfo->next_scanline;
    if (im->trueColor) {
      JSAMPROW rows[kRowBatch];
      JDIMENSION n = cinfo->image_height - y;
      n = n < static_cast<JDIMENSION>(kRowBatch) ? n : kRowBatch;
      for (JDIMENSION i = 0; i < n; i++)
        rows[i] = reinterpret_cast<JSAMPROW>(im->tpixels + (static_cast<size_t>(y) + i) * sx);
      if (jpeg_write_scanlines(cinfo, rows, n) == 0) return false;
    } else {
      const unsigned char *src = im->pixels + static_cast<size_t>(y) * sx;
      for (int x = 0; x < sx; x++) {
        const int i = src[x];
        paletteRow[x] = (im->red[i] << 16) | (im->green[i] << 8) | im->blue[i];
      }
      JSAMPROW row = reinterpret_cast<JSAMPROW>(paletteRow);
      if (jpeg_write_scanlines(cinfo, &row, 1) == 0) return false;
    }
  }
  jpeg_finish_compress(cinfo);
  return true;
}

void jpegWrite(kroImagePtr im, FILE *out, int quality) {
  if (!out) return;
  if (!im || !validSize(im->sx, im->sy) || (im->trueColor ? !im->tpixels : !im->pixels)) {
    markStreamFailed(out, KRO_E_ARGUMENT);
    return;
  }
  if (quality < 0) quality = 75;
  if (quality > 100) quality = 100;
  // libjpeg's row buffers: three components of up to 16 rows, counted
  // against the ceiling with the palette row.
  size_t rowBytes = 0;
  const MemoryCharge charge(mulSize(static_cast<size_t>(im->sx), 3 * 16 + (im->trueColor ? 0 : sizeof(int)), &rowBytes)
                                ? rowBytes
                                : SIZE_MAX);
  if (!charge.ok()) {
    markStreamFailed(out);
    return;
  }
  std::vector<int> paletteRow(im->trueColor ? 0 : static_cast<size_t>(im->sx));
  JpegEncode e;
  std::memset(&e, 0, sizeof e);
  const bool ok = encodeInto(&e, im, out, quality, paletteRow.data());
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  if (!ok || std::ferror(out)) markStreamFailed(out);
}

}  // namespace
}  // namespace kro::detail

extern "C" {

kroImagePtr kroImageCreateFromJpeg(FILE *in) {
  return kro::detail::decodeEntry(in, [&] { return kro::detail::jpegRead(in); });
}

void kroImageJpeg(kroImagePtr im, FILE *out, int quality) {
  kro::detail::encodeEntry(im, out, [&] { kro::detail::jpegWrite(im, out, quality); });
}

}  // extern "C"
