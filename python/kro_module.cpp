// The Python module kro._kro: pictures of kro's formats as NumPy arrays,
// and the KRO2 pieces that kro.dask's writer puts together. The public
// face (names, docstrings) is kro/__init__.py; errors come out as the
// exceptions described there.
#include "kro.h"
#include "kro_internal.h"
#include "kro_kro2_chunk.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace kro::detail;

namespace {

// ---- Errors ---------------------------------------------------------------

// Set at import: kro.Error and its kinds (kro/_errors.py), held for the
// life of the process (never released at exit, after the interpreter).
PyObject *errorType, *corruptType, *limitType, *changedType;

[[noreturn]] void raise(PyObject *type, const std::string &message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// The exception for the library's last failure, for `what` ("cannot read
// x.kro2"); a failure the library recorded no reason for is taken as
// corrupt data, the one refusal a decoder makes without a code today.
[[noreturn]] void raiseLast(const std::string &what, int code) {
  const std::string message = what + ": " + kroErrorText(code == KRO_OK ? KRO_E_CORRUPT : code);
  switch (code) {
    case KRO_E_NOMEM: raise(PyExc_MemoryError, message);
    case KRO_E_LIMIT: raise(limitType, message);
    case KRO_E_IO: raise(PyExc_OSError, message);
    case KRO_E_CHANGED: raise(changedType, message);
    case KRO_E_ARGUMENT: raise(PyExc_ValueError, message);
    default: raise(corruptType, message);
  }
}

// A corrupt chunk, named: the exception carries chunk = (column, row).
[[noreturn]] void raiseCorruptChunk(const std::string &path, uint32_t i, uint32_t j, uint32_t cs) {
  const std::string message = path + ": corrupt chunk (" + std::to_string(i) + ", " + std::to_string(j) +
                              ") at pixel (" + std::to_string(uint64_t{i} * cs) + ", " +
                              std::to_string(uint64_t{j} * cs) + ")";
  py::object e = py::handle(corruptType)(message, py::make_tuple(i, j));
  PyErr_SetObject(corruptType, e.ptr());
  throw py::error_already_set();
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens `path` for reading, or raises FileNotFoundError, PermissionError,
// IsADirectoryError... as open() would.
File openFile(const std::string &path) {
  File f(std::fopen(path.c_str(), "rb"));
  struct stat st;
  if (f && fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    f.reset();
    errno = EISDIR;
  }
  if (!f) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  return f;
}

// ---- Pixels ---------------------------------------------------------------

// 7-bit alpha (0 opaque) to 8-bit (255 opaque) as alphaTo8 does it, in
// arithmetic the vectoriser takes: x / 127 is (x * 33027) >> 22 for every
// x = a7 * 255 + 63 there is, and the ends come out 255 and 0 by themselves.
inline uint32_t alpha8(uint32_t a7) { return 255 - (((a7 * 255 + 63) * 33027) >> 22); }

// One packed colour to the four bytes R, G, B, A in memory order.
inline uint32_t rgbaWord(uint32_t c) {
  const uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF, a = alpha8((c >> 24) & 0x7F);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return r | g << 8 | b << 16 | a << 24;
#else
  return r << 24 | g << 16 | b << 8 | a;
#endif
}

// Truecolour pixels (packed colours, 7-bit alpha) to RGBA bytes with 8-bit
// alpha, each value as kroImagePng writes it; src and dst may be the same.
void toRgba(const int *src, size_t n, unsigned char *dst) {
  const auto *in = reinterpret_cast<const uint32_t *>(src);
  auto *out = reinterpret_cast<uint32_t *>(dst);
  for (size_t i = 0; i < n; i++) out[i] = rgbaWord(in[i]);
}

// The same on the library's KRO_THREADS threads, a MiB of pixels each turn:
// a region decoded side by side would otherwise wait on its conversion.
void toRgbaThreaded(int *pixels, size_t n) {
  constexpr size_t kSlice = size_t{1} << 18;
  const size_t slices = (n + kSlice - 1) / kSlice;
  parallelFor(slices, slices > 1 ? threadCount() : 1, [&](size_t k, int) {
    const size_t at = k * kSlice;
    toRgba(pixels + at, std::min(kSlice, n - at), reinterpret_cast<unsigned char *>(pixels + at));
  });
}

// kroImagePng writes an opaque truecolour picture with a `transparent`
// colour with that colour's pixels fully transparent (its tRNS colour).
void applyKey(const kroImageStruct &im, unsigned char *rgba, size_t n) {
  if (!im.trueColor || im.transparent == -1) return;
  for (size_t i = 0; i < n; i++)
    if (rgba[4 * i + 3] != 255) return;
  const auto key = static_cast<uint32_t>(im.transparent);
  const unsigned char r = static_cast<unsigned char>(key >> 16), g = static_cast<unsigned char>(key >> 8),
                      b = static_cast<unsigned char>(key);
  for (size_t i = 0; i < n; i++) {
    unsigned char *p = rgba + 4 * i;
    if (p[0] == r && p[1] == g && p[2] == b) p[3] = 0;
  }
}

// The palette as kroImagePng writes it: (n, 4) RGBA, the transparent entry
// fully transparent.
py::array_t<uint8_t> paletteArray(const kroImageStruct &im) {
  const int n = im.trueColor ? 0 : std::clamp(im.colorsTotal, 0, KRO_MAX_COLORS);
  py::array_t<uint8_t> pal({n, 4});
  auto p = pal.mutable_unchecked<2>();
  for (int i = 0; i < n; i++) {
    p(i, 0) = static_cast<uint8_t>(im.red[i]);
    p(i, 1) = static_cast<uint8_t>(im.green[i]);
    p(i, 2) = static_cast<uint8_t>(im.blue[i]);
    p(i, 3) = i == im.transparent ? 0 : static_cast<uint8_t>(alphaTo8(std::clamp(im.alpha[i], 0, 127)));
  }
  return pal;
}

// A NumPy picture taken in: (h, w, 4) RGBA or (h, w, 3) RGB uint8 as
// truecolour, (h, w) uint8 as palette indexes when a palette is given, else
// as grey. Any strides; the data is read, never kept.
struct ArrayIn {
  py::array_t<uint8_t> a;
  int w = 0, h = 0, channels = 0;
};
ArrayIn takeArray(const py::array &array, bool hasPalette) {
  if (array.dtype().kind() != 'u' || array.itemsize() != 1)
    raise(PyExc_TypeError, "the picture must be a uint8 array, not " + std::string(py::str(array.dtype())));
  ArrayIn in;
  in.a = py::array_t<uint8_t>::ensure(array);
  const auto nd = in.a.ndim();
  if (nd == 3 && (in.a.shape(2) == 4 || in.a.shape(2) == 3)) {
    if (hasPalette) raise(PyExc_ValueError, "a palette goes with a (height, width) array of indexes");
    in.channels = static_cast<int>(in.a.shape(2));
  } else if (nd == 2) {
    in.channels = hasPalette ? 0 : 1;
  } else {
    raise(PyExc_ValueError, "the picture must be (height, width, 4) RGBA, (height, width, 3) RGB or "
                            "(height, width) uint8");
  }
  if (in.a.shape(0) < 1 || in.a.shape(1) < 1 || in.a.shape(0) > KRO_MAX_DIM || in.a.shape(1) > KRO_MAX_DIM)
    raise(PyExc_ValueError, "the picture must be 1 to " + std::to_string(KRO_MAX_DIM) + " pixels a side");
  in.h = static_cast<int>(in.a.shape(0));
  in.w = static_cast<int>(in.a.shape(1));
  return in;
}

// The palette argument: (n, 4) RGBA or (n, 3) RGB, 1 to 256 entries.
void takePalette(const py::object &palette, kroImagePtr im) {
  const auto p = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(palette);
  if (!p || p.ndim() != 2 || (p.shape(1) != 3 && p.shape(1) != 4) || p.shape(0) < 1 || p.shape(0) > KRO_MAX_COLORS)
    raise(PyExc_ValueError, "the palette must be (n, 4) RGBA or (n, 3) RGB, 1 to 256 entries");
  const auto v = p.unchecked<2>();
  im->colorsTotal = static_cast<int>(p.shape(0));
  im->transparent = -1;
  for (int i = 0; i < im->colorsTotal; i++) {
    for (int k = 0; k < p.shape(1); k++)
      if (v(i, k) < 0 || v(i, k) > 255) raise(PyExc_ValueError, "palette values must be 0 .. 255");
    im->red[i] = static_cast<int>(v(i, 0));
    im->green[i] = static_cast<int>(v(i, 1));
    im->blue[i] = static_cast<int>(v(i, 2));
    im->alpha[i] = p.shape(1) == 4 ? alphaFrom8(static_cast<int>(v(i, 3))) : KRO_ALPHA_OPAQUE;
  }
}

// The rows y0 .. y0 + rows - 1 of `in` into im's pixels (im as wide as in).
void fillImage(const ArrayIn &in, int y0, int rows, kroImagePtr im) {
  const auto s0 = in.a.strides(0), s1 = in.a.strides(1), s2 = in.a.ndim() == 3 ? in.a.strides(2) : 0;
  const auto *base = static_cast<const unsigned char *>(in.a.data());
  unsigned char a7[256];
  for (int a = 0; a < 256; a++) a7[a] = static_cast<unsigned char>(alphaFrom8(a));
  for (int y = 0; y < rows; y++) {
    const unsigned char *row = base + (y0 + y) * s0;
    if (!im->trueColor) {
      unsigned char *dst = im->pixels + static_cast<size_t>(y) * in.w;
      for (int x = 0; x < in.w; x++) dst[x] = row[x * s1];
      continue;
    }
    int *dst = im->tpixels + static_cast<size_t>(y) * in.w;
    for (int x = 0; x < in.w; x++) {
      const unsigned char *p = row + x * s1;
      if (in.channels == 1) {
        dst[x] = kroTrueColorAlpha(p[0], p[0], p[0], 0);
      } else {
        const int a = in.channels == 4 ? a7[p[3 * s2]] : 0;
        dst[x] = kroTrueColorAlpha(p[0], p[s2], p[2 * s2], a);
      }
    }
  }
}

OwnedImage imageFromArray(const ArrayIn &in, const py::object &palette) {
  OwnedImage im(newImage(in.w, in.h, in.channels != 0));
  if (!im) {
    const std::string size = std::to_string(in.w) + "x" + std::to_string(in.h);
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(in.w)} * static_cast<uint32_t>(in.h) * (in.channels ? 4 : 1);
    if (!validSize(in.w, in.h))
      raise(limitType, "a " + size + " picture is past KRO_MAX_PIXELS for one write (kro.dask.write has none)");
    if (memoryLeft() < bytes) raise(limitType, "a " + size + " picture is past the memory ceiling (KRO_MAX_MEMORY)");
    raise(PyExc_MemoryError, "no memory for a " + size + " picture");
  }
  im->transparent = -1;
  im->interlace = 0;
  if (!palette.is_none()) takePalette(palette, im.get());
  {
    py::gil_scoped_release unlocked;
    fillImage(in, 0, in.h, im.get());
  }
  return im;
}

// Writes through kroOutputOpen, so a failure leaves what stood at `path`.
template <class Encode>
void writeFile(const std::string &path, Encode &&encode) {
  kroOutputPtr out = kroOutputOpen(path.c_str());
  if (!out) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  int status;
  {
    py::gil_scoped_release unlocked;
    encode(kroOutputFile(out));
    status = kroOutputClose(out);
  }
  if (status != 0) {
    const int code = kroLastError();
    if (code == KRO_E_NOMEM || code == KRO_E_LIMIT) raiseLast("cannot write " + path, code);
    raise(PyExc_OSError, "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : ""));
  }
}

// ---- Reading --------------------------------------------------------------

constexpr unsigned char kKro2Magic[8] = {0x8B, 'K', 'R', '2', '\r', '\n', 0x1A, '\n'};
constexpr unsigned char kKroMagic[8] = {0x8B, 'K', 'R', 'O', '\r', '\n', 0x1A, '\n'};
constexpr unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A KRO2 file's levels, read a region at a time, from any thread, through
// the library's handle.
class Kro2File {
 public:
  explicit Kro2File(const std::string &path) : f_(kroKro2Open(path.c_str())) {
    if (!f_) raiseLast("cannot read " + path, kroLastError());
    int trueColor = 0;
    kroKro2LevelInfo(f_, 0, &width_, &height_, &trueColor, &chunk_);
    // The first pixel: the file's palette and settings.
    OwnedImage first(kroKro2Read(f_, 0, 0, 0, 1, 1));
    if (!first) raiseLast("cannot read " + path, kroLastError());
    desc_ = *first;
    desc_.sx = width_;
    desc_.sy = height_;
    desc_.pixels = nullptr;
    desc_.tpixels = nullptr;
    desc_.extra = nullptr;
  }
  ~Kro2File() { kroKro2Close(f_); }
  Kro2File(const Kro2File &) = delete;
  Kro2File &operator=(const Kro2File &) = delete;
  const kroImageStruct &desc() const { return desc_; }
  int levels() const { return kroKro2Levels(f_); }
  bool levelInfo(int level, int *sx, int *sy) const {
    return kroKro2LevelInfo(f_, level, sx, sy, nullptr, nullptr) != 0;
  }
  int chunk() const { return chunk_; }
  // The region in memory, or null with kroLastError() telling why. Called
  // without the GIL.
  kroImagePtr read(int level, int x, int y, int w, int h) const { return kroKro2Read(f_, level, x, y, w, h); }

 private:
  kroKro2Ptr f_;
  int width_ = 0, height_ = 0, chunk_ = 0;
  kroImageStruct desc_{};
};

// kro.Image: a picture file opened for region reads.
class Picture {
 public:
  explicit Picture(const std::string &path) : path_(path) {
    unsigned char magic[8] = {};
    {
      File f = openFile(path);
      if (std::fread(magic, 1, sizeof magic, f.get()) != sizeof magic)
        raise(corruptType, path + ": not a KRO2, KRO or PNG file");
    }
    if (std::memcmp(magic, kKro2Magic, 8) == 0) {
      format_ = "kro2";
      kro2_ = std::make_shared<Kro2File>(path);
      desc_ = kro2_->desc();
      chunk_ = kro2_->chunk();
      for (int l = 0, sx, sy; kro2_->levelInfo(l, &sx, &sy); l++) levelSizes_.emplace_back(sx, sy);
      return;
    }
    if (std::memcmp(magic, kKroMagic, 8) == 0)
      format_ = "kro";
    else if (std::memcmp(magic, kPngMagic, 8) == 0)
      format_ = "png";
    else
      raise(corruptType, path + ": not a KRO2, KRO or PNG file");
    File f = openFile(path);
    kroImagePtr im;
    {
      py::gil_scoped_release unlocked;
      im = format_ == "png" ? kroImageCreateFromPng(f.get()) : kroImageCreateFromKro(f.get());
      // The pixels too, as documented: a file's damage shows at open.
      if (im && !kroImageCheck(im)) {
        const int code = kroLastError();
        kroImageDestroy(im);
        im = nullptr;
        kro::detail::setError(code);
      }
    }
    if (!im) raiseLast("cannot read " + path, kroLastError());
    whole_.reset(im, kroImageDestroy);
    desc_ = *im;
    levelSizes_.emplace_back(im->sx, im->sy);
  }

  // Lets the file go (and a PNG or KRO picture's pixels); reads then raise
  // ValueError. A read under way on another thread keeps what it uses
  // until it ends.
  void close() {
    kro2_.reset();
    std::lock_guard<std::mutex> lock(loadMutex_);
    whole_.reset();
  }
  bool closed() const { return !kro2_ && !whole_; }
  const std::string &path() const { return path_; }
  const std::string &format() const { return format_; }
  int width() const { return desc_.sx; }
  int height() const { return desc_.sy; }
  py::object chunk() const { return chunk_ ? py::object(py::int_(chunk_)) : py::none(); }
  std::string kind() const { return desc_.trueColor ? "truecolor" : "palette"; }
  py::object palette() const { return desc_.trueColor ? py::none() : py::object(paletteArray(desc_)); }
  py::object transparent() const {
    if (desc_.transparent == -1) return py::none();
    return py::int_(desc_.trueColor ? desc_.transparent & 0xFFFFFF : desc_.transparent);
  }
  int levels() const { return static_cast<int>(levelSizes_.size()); }
  py::tuple levelShape(int level) const {
    int sx = 0, sy = 0;
    if (!levelSize(level, &sx, &sy)) raise(PyExc_ValueError, "level " + std::to_string(level) + " out of range");
    return py::make_tuple(sy, sx);
  }

  // Reads the region, checked against the level's bounds.
  py::array read(int x, int y, py::object wArg, py::object hArg, int level) {
    if (closed()) raise(PyExc_ValueError, path_ + ": the image is closed");
    int lw = 0, lh = 0;
    if (!levelSize(level, &lw, &lh))
      raise(PyExc_ValueError, "level " + std::to_string(level) + " out of range: the file has " +
                                  std::to_string(levels()) + (levels() == 1 ? " level" : " levels"));
    const int64_t w = wArg.is_none() ? int64_t{lw} - x : wArg.cast<int64_t>();
    const int64_t h = hArg.is_none() ? int64_t{lh} - y : hArg.cast<int64_t>();
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > lw || y + h > lh)
      raise(PyExc_ValueError, "region (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) +
                                  ", " + std::to_string(h) + ") is not inside the " + std::to_string(lw) + "x" +
                                  std::to_string(lh) + " picture");
    if (w * h > KRO_MAX_PIXELS)
      raise(limitType, "region of " + std::to_string(w * h) + " pixels: one read holds at most " +
                                 std::to_string(KRO_MAX_PIXELS) + " (KRO_MAX_PIXELS)");
    const auto ix = static_cast<int>(x), iy = static_cast<int>(y), iw = static_cast<int>(w), ih = static_cast<int>(h);
    if (chunk_) return readKro2(level, ix, iy, iw, ih);
    const bool trueColor = desc_.trueColor;
    py::array out = trueColor ? py::array(py::array_t<uint8_t>({h, w, int64_t{4}}))
                              : py::array(py::array_t<uint8_t>({h, w}));
    auto *dst = static_cast<unsigned char *>(out.mutable_data());
    int code = KRO_OK;
    bool ok;
    {
      py::gil_scoped_release unlocked;
      ok = fill(ix, iy, iw, ih, dst, &code);
    }
    if (!ok) raiseLast("cannot read " + path_, code);
    return out;
  }

 private:
  bool levelSize(int level, int *sx, int *sy) const {
    if (level < 0 || static_cast<size_t>(level) >= levelSizes_.size()) return false;
    *sx = levelSizes_[static_cast<size_t>(level)].first;
    *sy = levelSizes_[static_cast<size_t>(level)].second;
    return true;
  }

  // A KRO2 region: decoded by the library, its pixels converted in place
  // and handed to NumPy as they lie, no copy.
  py::array readKro2(int level, int x, int y, int w, int h) {
    const std::shared_ptr<Kro2File> file = kro2_;
    kroImagePtr im;
    int code = KRO_OK;
    {
      py::gil_scoped_release unlocked;
      im = file->read(level, x, y, w, h);
      if (!im)
        code = kroLastError();
      else if (im->trueColor)
        toRgbaThreaded(im->tpixels, static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    if (!im) {
      if (code == KRO_OK || code == KRO_E_CORRUPT) findCorruptChunk(*file, level, x, y, w, h);
      raiseLast("cannot read " + path_, code);
    }
    OwnedImage owned(im);
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (im->trueColor) applyKey(*im, reinterpret_cast<unsigned char *>(im->tpixels), n);
    // The buffer leaves the image, and the library's count of memory held:
    // it is the array's now, freed when NumPy lets it go.
    void *pixels = im->trueColor ? static_cast<void *>(im->tpixels) : static_cast<void *>(im->pixels);
    py::capsule owner(pixels, [](void *p) { std::free(p); });
    im->tpixels = nullptr;
    im->pixels = nullptr;
    memoryRelease(n * (im->trueColor ? 4 : 1));
    if (im->trueColor)
      return py::array(py::dtype::of<uint8_t>(), {int64_t{h}, int64_t{w}, int64_t{4}}, {}, pixels, owner);
    return py::array(py::dtype::of<uint8_t>(), {int64_t{h}, int64_t{w}}, {}, pixels, owner);
  }

  // PNG and KRO: the region copied from the picture, converted (the one
  // copy). Without the GIL.
  bool fill(int x, int y, int w, int h, unsigned char *dst, int *code) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // PNG and KRO: the picture is loaded once, then regions are copied.
    std::lock_guard<std::mutex> lock(loadMutex_);
    if (!whole_) {
      *code = KRO_E_ARGUMENT;  // closed meanwhile
      return false;
    }
    if (!kroImageLoad(whole_.get())) {
      *code = kroLastError() == KRO_OK ? KRO_E_LIMIT : kroLastError();
      return false;
    }
    const kroImageStruct &im = *whole_;
    for (int r = 0; r < h; r++) {
      const size_t at = static_cast<size_t>(y + r) * static_cast<size_t>(im.sx) + static_cast<size_t>(x);
      if (im.trueColor)
        toRgba(im.tpixels + at, static_cast<size_t>(w), dst + size_t{4} * w * r);
      else
        std::memcpy(dst + size_t{1} * w * r, im.pixels + at, static_cast<size_t>(w));
    }
    if (im.trueColor) applyKey(im, dst, n);
    return true;
  }

  // After a failed read: the first chunk of the region that does not
  // decode on its own, raised as a corrupt chunk; returns when each does
  // (the failure was elsewhere: the index, the file changed).
  void findCorruptChunk(const Kro2File &file, int level, int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t cs = file.chunk();
    for (int64_t j = y / cs; j <= (y + h - 1) / cs; j++)
      for (int64_t i = x / cs; i <= (x + w - 1) / cs; i++) {
        kroImagePtr im;
        {
          py::gil_scoped_release unlocked;
          im = file.read(level, static_cast<int>(i * cs), static_cast<int>(j * cs), static_cast<int>(cs),
                           static_cast<int>(cs));
        }
        if (!im) {
          const int code = kroLastError();
          if (code != KRO_OK && code != KRO_E_CORRUPT) return;
          raiseCorruptChunk(path_, static_cast<uint32_t>(i), static_cast<uint32_t>(j), static_cast<uint32_t>(cs));
        }
        kroImageDestroy(im);
      }
  }

  std::string path_, format_;
  std::shared_ptr<Kro2File> kro2_;            // KRO2, until closed
  std::shared_ptr<kroImageStruct> whole_;     // PNG and KRO, until closed
  int chunk_ = 0;                             // KRO2's chunk side, else 0
  std::vector<std::pair<int, int>> levelSizes_;
  std::mutex loadMutex_;
  kroImageStruct desc_{};
};

// ---- Writing --------------------------------------------------------------

void writeKro2(const std::string &path, const py::array &array, int chunk, bool compressed,
               const py::object &palette) {
  if (chunk < 1 || chunk > KRO2_MAX_CHUNK)
    raise(PyExc_ValueError, "chunk must be 1 .. " + std::to_string(KRO2_MAX_CHUNK));
  const ArrayIn in = takeArray(array, !palette.is_none());
  OwnedImage im = imageFromArray(in, palette);
  writeFile(path, [&](FILE *f) {
    kroImageKro2(im.get(), f, chunk, compressed ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW);
  });
}

void writePng(const std::string &path, const py::array &array, const py::object &palette) {
  const ArrayIn in = takeArray(array, !palette.is_none());
  OwnedImage im = imageFromArray(in, palette);
  writeFile(path, [&](FILE *f) { kroImagePng(im.get(), f); });
}

// ---- KRO2 in pieces, for kro.dask.write ----------------------------------

// Encodes a block of chunks (the block's top-left on the chunk grid; its
// sides whole chunks except at the picture's right and bottom edges):
// (lengths of the block's chunks as (rows, columns), the bytes of each
// chunk row, the largest index of a palette block or -1).
py::tuple encodeBlock(const py::array &array, int cs, bool compressed, bool indexes) {
  if (cs < 1 || cs > KRO2_MAX_CHUNK) raise(PyExc_ValueError, "chunk side out of range");
  const ArrayIn in = takeArray(array, indexes);
  OwnedImage im = imageFromArray(in, py::none());
  const uint32_t cols = static_cast<uint32_t>((in.w - 1) / cs + 1), rows = static_cast<uint32_t>((in.h - 1) / cs + 1);
  py::array_t<uint32_t> lengths({rows, cols});
  auto len = lengths.mutable_unchecked<2>();
  std::vector<std::vector<unsigned char>> coded(rows);
  int top = -1;
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    Kro2ChunkCoder coder(compressed);
    const auto ucs = static_cast<uint32_t>(cs), w = static_cast<uint32_t>(in.w), h = static_cast<uint32_t>(in.h);
    for (uint32_t j = 0; j < rows && ok; j++)
      for (uint32_t i = 0; i < cols && ok; i++) {
        const size_t got = coder.encode(im.get(), i * ucs, j * ucs, std::min(ucs, w - i * ucs),
                                        std::min(ucs, h - j * ucs), &coded[j]);
        ok = got != 0;
        len(j, i) = static_cast<uint32_t>(got);
      }
    if (!im->trueColor) top = *std::max_element(im->pixels, im->pixels + size_t{w} * h);
  }
  if (!ok) raise(errorType, "zstd could not compress a chunk");
  py::list parts;
  for (auto &row : coded) parts.append(py::bytes(reinterpret_cast<const char *>(row.data()), row.size()));
  return py::make_tuple(lengths, parts, top);
}

// The bytes before the chunks of a KRO2 file of chunks of `lengths` (in
// chunk order).
py::bytes kro2HeadBytes(int width, int height, int cs, bool trueColor, bool compressed, const py::object &palette,
                        const py::array_t<uint32_t, py::array::c_style | py::array::forcecast> &lengths) {
  kroImageStruct desc{};
  desc.sx = width;
  desc.sy = height;
  desc.trueColor = trueColor ? 1 : 0;
  desc.transparent = -1;
  if (!trueColor) {
    if (palette.is_none()) raise(PyExc_ValueError, "a palette picture needs its palette");
    takePalette(palette, &desc);
  }
  std::vector<uint32_t> lens(lengths.data(), lengths.data() + lengths.size());
  const std::vector<unsigned char> head = kro2Head(desc, static_cast<uint32_t>(cs), compressed, lens);
  if (head.empty()) raise(PyExc_ValueError, "the picture does not fit a KRO2 file with these chunks");
  return py::bytes(reinterpret_cast<const char *>(head.data()), head.size());
}

// A crash-safe output file (kroOutputOpen) written in pieces.
class Output {
 public:
  explicit Output(const std::string &path) : path_(path), out_(kroOutputOpen(path.c_str())) {
    if (!out_) {
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
  }
  ~Output() { kroOutputDiscard(out_); }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  void write(const py::bytes &data) {
    if (!out_) raise(PyExc_ValueError, "the output is closed");
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) != 0) throw py::error_already_set();
    bool ok;
    {
      py::gil_scoped_release unlocked;
      ok = writeExact(kroOutputFile(out_), p, static_cast<size_t>(n));
    }
    if (!ok) raise(PyExc_OSError, "cannot write " + path_ + ": " + std::strerror(errno));
  }
  // Position in the output, -1 when it cannot seek (a pipe).
  long tell() {
    if (!out_) raise(PyExc_ValueError, "the output is closed");
    return std::ftell(kroOutputFile(out_));
  }
  void seek(long pos) {
    if (!out_) raise(PyExc_ValueError, "the output is closed");
    if (std::fseek(kroOutputFile(out_), pos < 0 ? 0 : pos, pos < 0 ? SEEK_END : SEEK_SET) != 0)
      raise(PyExc_OSError, "cannot seek in " + path_ + ": " + std::strerror(errno));
  }
  // Puts the file in place.
  void close() {
    if (!out_) return;
    kroOutputPtr out = out_;
    out_ = nullptr;
    int status;
    {
      py::gil_scoped_release unlocked;
      status = kroOutputClose(out);
    }
    if (status != 0) raise(PyExc_OSError, "cannot write " + path_);
  }
  // Gives up: what stood at the path stays.
  void discard() {
    kroOutputDiscard(out_);
    out_ = nullptr;
  }

 private:
  std::string path_;
  kroOutputPtr out_;
};

}  // namespace

PYBIND11_MODULE(_kro, m) {
  m.doc() = "kro's C library for Python; use the package kro.";
  // The exceptions are Python classes (kro/_errors.py), so they pickle
  // from a Dask worker to its client with what they carry.
  const py::module_ errors = py::module_::import("kro._errors");
  errorType = py::object(errors.attr("Error")).release().ptr();
  corruptType = py::object(errors.attr("CorruptError")).release().ptr();
  limitType = py::object(errors.attr("LimitError")).release().ptr();
  changedType = py::object(errors.attr("ChangedError")).release().ptr();

  py::class_<Picture>(m, "Image", R"(A picture file opened by kro.open: its size and kind, and region reads.

width, height: the picture's size (level 0).
chunk: the KRO2 chunk side, None for KRO and PNG.
kind: "truecolor" or "palette".
palette: (n, 4) uint8 RGBA of a palette picture (its transparent entry
    alpha 0), None for truecolour.
transparent: the transparent palette index, or the truecolour key colour
    0xRRGGBB, None when none.
levels: how many levels the file holds (1: the picture only).
format: "kro2", "kro" or "png".
close() (or a with block) lets the file go; the sizes stay readable.)")
      .def_property_readonly("path", &Picture::path)
      .def_property_readonly("format", &Picture::format)
      .def_property_readonly("width", &Picture::width)
      .def_property_readonly("height", &Picture::height)
      .def_property_readonly("chunk", &Picture::chunk)
      .def_property_readonly("kind", &Picture::kind)
      .def_property_readonly("palette", &Picture::palette)
      .def_property_readonly("transparent", &Picture::transparent)
      .def_property_readonly("levels", &Picture::levels)
      .def("close", &Picture::close, "Lets the file go; later reads raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Picture &p, py::args) { p.close(); })
      .def_property_readonly("closed", &Picture::closed)
      .def("level_shape", &Picture::levelShape, py::arg("level"), "(height, width) of a level.")
      .def("read", &Picture::read, py::arg("x") = 0, py::arg("y") = 0, py::arg("w") = py::none(),
           py::arg("h") = py::none(), py::arg("level") = 0,
           R"(The region with top-left (x, y), w x h pixels (default: to the right and
bottom edges) of a level, as a new array. Truecolour: (h, w, 4) uint8 RGBA,
255 opaque; palette: (h, w) uint8 indexes (levels above 0 are truecolour).
Only the KRO2 chunks the region meets are read, with the GIL released.
ValueError when the region is not inside the level; kro.CorruptError for
damaged data, with the KRO2 chunk to blame in its `chunk`.)");
  m.def("open", [](const std::string &path) { return std::make_unique<Picture>(path); }, py::arg("path"),
        R"(Opens a KRO2, KRO or PNG file as a kro.Image. A KRO2 file's header is
read and checked now, its chunks by each read(); a PNG or KRO file is
checked whole now. FileNotFoundError for a missing file, kro.CorruptError
for one that is not in its format.)");
  m.def("write_kro2", &writeKro2, py::arg("path"), py::arg("array"), py::arg("chunk") = KRO2_DEFAULT_CHUNK,
        py::arg("compressed") = true, py::arg("palette") = py::none(),
        R"(Writes the array as a KRO2 file of square chunks of side `chunk` (1 ..
1024; doubled when the picture would need more than 2^20 chunks),
zstd-compressed or raw. The array: (h, w, 4) RGBA, (h, w, 3) RGB or (h, w)
grey uint8, or (h, w) uint8 indexes with `palette` an (n, 4) RGBA or (n, 3)
RGB array. The file is replaced only once it is whole.)");
  m.def("write_png", &writePng, py::arg("path"), py::arg("array"), py::arg("palette") = py::none(),
        R"(Writes the array (as for write_kro2) as a PNG file of the smallest colour
type that holds it. The file is replaced only once it is whole.)");

  m.def(
      "add_levels",
      [](const std::string &path) {
        openFile(path);
        int status;
        {
          py::gil_scoped_release unlocked;
          status = kroKro2AddLevels(path.c_str());
        }
        if (status != 0) raiseLast("cannot add levels to " + path, kroLastError());
      },
      py::arg("path"),
      R"(Rebuilds the levels of the KRO2 file at `path` in place (each level half
the one above, down to one chunk; truecolour), as `kro levels` does. The
file is replaced only once the new one is whole.)");
  m.def(
      "set_threads", [](int n) { kroSetThreads(n); }, py::arg("n"),
      R"(Threads for each later read and write of this process (kroSetThreads): n
below 1 is one thread; -1 goes back to KRO_THREADS. Dask workers
are processes of their own: set it there (client.run) or in their
environment.)");
  m.def(
      "set_max_memory",
      [](py::object bytes) {
        kroSetMaxMemory(bytes.is_none() ? KRO_MEMORY_UNLIMITED : bytes.cast<unsigned long long>());
      },
      py::arg("bytes"),
      R"(Caps the bytes the library holds at once in this process (kroSetMaxMemory;
KRO_MAX_MEMORY's job): None for no ceiling. An array a read returned is
the caller's and no longer counts.)");
  m.def("_encode_block", &encodeBlock, py::arg("array"), py::arg("chunk"), py::arg("compressed"),
        py::arg("indexes"));
  m.def("_kro2_head", &kro2HeadBytes, py::arg("width"), py::arg("height"), py::arg("chunk"), py::arg("truecolor"),
        py::arg("compressed"), py::arg("palette"), py::arg("lengths"));
  m.def("_chunk_side", [](uint32_t w, uint32_t h, int chunk) { return kro2ChunkSide(w, h, chunk); });
  py::class_<Output>(m, "_Output")
      .def(py::init<const std::string &>())
      .def("write", &Output::write)
      .def("close", &Output::close)
      .def("discard", &Output::discard)
      .def("tell", &Output::tell)
      .def("seek", &Output::seek);
  m.attr("MAX_PIXELS") = KRO_MAX_PIXELS;
  m.attr("MAX_DIM") = KRO_MAX_DIM;
}
