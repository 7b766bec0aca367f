// TrueType text through FreeType: font lookup (paths, font directories,
// fontconfig's metric-compatible aliases), layout with kerning, measuring,
// and anti-aliased drawing blended into an image.
#include "kro_internal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <strings.h>
#include <sys/stat.h>
#if defined(KRO_SSE2)
#include <emmintrin.h>
#endif
#if defined(KRO_AVX2)
#include <immintrin.h>
#define KRO_TEXT_AVX2 1
#endif

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kro::detail {

// Whether text may be blended with AVX2 where the processor has it; the
// tests turn it off to check the SSE2 blend on such processors too.
bool textAvx2 = true;

namespace {

// Points to pixels: 96 dots per inch, so 12 points are 16 pixels.
constexpr int kDpi = 96;
// A glyph bitmap larger than this is drawn but not kept.
constexpr size_t kMaxCachedGlyphBytes = size_t{64} << 10;
// Zero bytes after every coverage bitmap blendRow reads: a row's last
// group loads its eight bytes in one read, the bytes past its end masked.
constexpr size_t kCoveragePad = 8;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

constexpr const char *kErrNoFont = "font not found";
constexpr const char *kErrBadFont = "cannot read the font file";
constexpr const char *kErrSize = "point size out of range";
constexpr const char *kErrAngle = "angle is not a number";
constexpr const char *kErrText = "text too long";
constexpr const char *kErrIndex = "colour is not a palette index";
constexpr const char *kErrMemory = "out of memory";
constexpr const char *kErrFreeType = "cannot start the font engine";

struct Glyph {
  int left = 0, top = 0, w = 0, h = 0;  // bitmap box, top relative to the baseline
  int64_t advance = 0;                  // 26.6 pixels
  bool hasBits = false;                 // bits kept (small glyphs only)
  std::vector<unsigned char> bits;      // coverage, w * h, 0 .. 255
};

struct GlyphKey {
  uint64_t face, size;
  uint32_t index;
  bool operator==(const GlyphKey &o) const {
    return face == o.face && size == o.size && index == o.index;
  }
};
struct GlyphKeyHash {
  size_t operator()(const GlyphKey &k) const {
    uint64_t h = k.face * 0x9E3779B97F4A7C15ULL;
    h ^= k.size + 0x7F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= k.index + 0x9E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// A glyph of the text whose bits are cached, where it lands.
struct Stamp {
  const unsigned char *bits;
  int w, h;
  int64_t x, y;
};

// A kerning pair of glyphs of one face at one size.
struct KernKey {
  uint64_t face, size;
  uint32_t left, right;
  bool operator==(const KernKey &o) const {
    return face == o.face && size == o.size && left == o.left && right == o.right;
  }
};
struct KernKeyHash {
  size_t operator()(const KernKey &k) const {
    return GlyphKeyHash()(GlyphKey{k.face, k.size, k.left}) * 31 + k.right;
  }
};

struct Face {
  std::string path;
  long index = 0;
  // The file as it was when opened: a font rewritten under the same name
  // is opened again.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t bytes = 0;
  struct timespec mtime = {};
  FT_Face face = nullptr;
  uint64_t id = 0;
  double points = 0;  // size currently set on `face`
  // FreeType's glyph index of each ASCII character, once asked; -1 before.
  int64_t ascii[128];
};

// One per process, never freed: the fonts and glyphs a run reuses.
struct TextCache {
  std::mutex lock;
  FT_Library lib = nullptr;
  std::vector<Face> faces;  // oldest first
  uint64_t nextFaceId = 1;
  std::unordered_map<GlyphKey, Glyph, GlyphKeyHash> glyphs;
  size_t glyphBytes = 0;
  // FreeType's kerning of each pair met, 26.6 pixels: its lookup costs
  // more than drawing a small glyph's row, and text repeats its pairs.
  std::unordered_map<KernKey, int64_t, KernKeyHash> kerns;
  uint64_t glyphDrops = 0;  // times `glyphs` was emptied: the bits held before are gone
  std::vector<Stamp> stamps;  // drawText's, kept for its capacity
  bool aliasesLoaded = false;
  FcConfig *metricAliases = nullptr;  // only fontconfig's metric alias rules
  FcConfig *fonts = nullptr;          // the system's configuration and fonts
  // Font name -> fontconfig's file and face for it, an empty file for none.
  std::unordered_map<std::string, std::pair<std::string, long>> fontconfigAnswers;
};

TextCache &cache() {
  static TextCache *c = new TextCache;
  return *c;
}

// Fontconfig keeps parts of a configuration where a leak checker cannot
// see them: our own configurations are released at exit.
struct FontconfigRelease {
  ~FontconfigRelease() {
    TextCache &c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.fonts) FcConfigDestroy(c.fonts);
    if (c.metricAliases) FcConfigDestroy(c.metricAliases);
    c.fonts = c.metricAliases = nullptr;
    c.fontconfigAnswers.clear();
  }
};

// ---- Font lookup ------------------------------------------------------------

bool isRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const FcChar8 *fcString(const char *s) { return reinterpret_cast<const FcChar8 *>(s); }

// A family name as fontconfig compares it, folded to lower case and
// without blanks: "DejaVuSans" is "DejaVu Sans".
std::string familyKey(const FcChar8 *family) {
  std::string key;
  if (FcChar8 *lower = FcStrDowncase(family)) {
    for (const FcChar8 *s = lower; *s; s++)
      if (*s != ' ') key += static_cast<char>(*s);
    FcStrFree(lower);
  }
  return key;
}

bool endsWithFontExtension(const std::string &name) {
  for (const char *ext : {".ttf", ".otf", ".ttc"})
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ext) == 0) return true;
  return false;
}

// N in `dir`: N itself when it already ends in a font extension, then
// N.ttf, N.otf, N.ttc.
bool findInDirectory(const std::string &dir, const std::string &name, std::string *path) {
  if (endsWithFontExtension(name)) {
    *path = dir + "/" + name;
    if (isRegularFile(*path)) return true;
  }
  for (const char *ext : {".ttf", ".otf", ".ttc"}) {
    *path = dir + "/" + name + ext;
    if (isRegularFile(*path)) return true;
  }
  return false;
}

// The families that fontconfig's metric alias rules lead to from `name`,
// in their order. Some go through a weak alias (Times to Times New Roman,
// then "same" to Liberation Serif), which the full configuration binds no
// more strongly than a look-alike. The rules come from the file of that
// name among those fontconfig read, so a FONTCONFIG_FILE without it has none.
std::vector<std::string> metricFamilies(TextCache &c, const char *name) {
  std::vector<std::string> out;
  if (!c.aliasesLoaded) {
    c.aliasesLoaded = true;
    FcStrList *files = FcConfigGetConfigFiles(c.fonts);
    for (FcChar8 *file; files && !c.metricAliases && (file = FcStrListNext(files));) {
      const char *path = reinterpret_cast<const char *>(file);
      const char *base = std::strrchr(path, '/');
      if (std::strcmp(base ? base + 1 : path, "30-metric-aliases.conf") != 0 || !isRegularFile(path)) continue;
      FcConfig *cfg = FcConfigCreate();
      if (cfg && FcConfigParseAndLoad(cfg, file, FcFalse))
        c.metricAliases = cfg;
      else if (cfg)
        FcConfigDestroy(cfg);
    }
    if (files) FcStrListDone(files);
  }
  if (!c.metricAliases) return out;
  FcPattern *p = FcPatternCreate();
  if (!p) return out;
  FcPatternAddString(p, FC_FAMILY, fcString(name));
  FcConfigSubstitute(c.metricAliases, p, FcMatchPattern);
  FcChar8 *family = nullptr;
  for (int i = 1; FcPatternGetString(p, FC_FAMILY, i, &family) == FcResultMatch; i++)
    out.emplace_back(reinterpret_cast<const char *>(family));
  FcPatternDestroy(p);
  return out;
}

// Names whose fontconfig answers are kept, dropped together when full.
constexpr size_t kMaxFontconfigAnswers = 64;

// Fontconfig's answer for the family `name`: the first of its sorted
// candidates whose family `name` stands for. Those are `name`, its metric
// families, and every family the configuration binds "same" to one of
// them (Times to Nimbus Roman, Helvetica to Nimbus Sans): asked for as
// strongly as `name`, they are the families that come out of fontconfig's
// substitution strong. A generic family takes the first candidate. Any
// other is a look-alike that would shift every line: no font. Answers are
// kept, as the configuration is read only once.
bool fontconfigFont(TextCache &c, const char *name, std::string *path, long *index) {
  static FontconfigRelease release;
  const auto known = c.fontconfigAnswers.find(name);
  if (known != c.fontconfigAnswers.end()) {
    *path = known->second.first;
    *index = known->second.second;
    return !path->empty();
  }
  if (!c.fonts) c.fonts = FcInitLoadConfigAndFonts();
  if (!c.fonts) return false;
  FcPattern *p = FcPatternCreate();
  if (!p) return false;
  FcPatternAddString(p, FC_FAMILY, fcString(name));
  for (const std::string &m : metricFamilies(c, name)) FcPatternAddString(p, FC_FAMILY, fcString(m.c_str()));
  FcPatternAddBool(p, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(c.fonts, p, FcMatchPattern);
  const std::string key = familyKey(fcString(name));
  const bool generic = key == "serif" || key == "sans" || key == "sans-serif" || key == "monospace";
  std::vector<std::string> accepted{key};
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(p, FC_FAMILY, i, &value, &binding) == FcResultMatch; i++)
    if (binding != FcValueBindingWeak && value.type == FcTypeString) accepted.push_back(familyKey(value.u.s));
  FcDefaultSubstitute(p);
  FcResult result;
  FcFontSet *set = FcFontSort(c.fonts, p, FcFalse, nullptr, &result);
  FcPatternDestroy(p);
  bool found = false;
  for (int i = 0; set && !found && i < set->nfont; i++) {
    const FcPattern *font = set->fonts[i];
    FcBool scalable = FcTrue;
    FcChar8 *file = nullptr;
    if ((FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) ||
        FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
      continue;
    bool take = generic;
    FcChar8 *family = nullptr;
    for (int j = 0; !take && FcPatternGetString(font, FC_FAMILY, j, &family) == FcResultMatch; j++)
      take = std::find(accepted.begin(), accepted.end(), familyKey(family)) != accepted.end();
    if (!take) continue;
    found = true;
    int faceIndex = 0;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &faceIndex) != FcResultMatch) faceIndex = 0;
    *path = reinterpret_cast<const char *>(file);
    *index = faceIndex;
  }
  if (set) FcFontSetDestroy(set);
  if (!found) path->clear();
  if (c.fontconfigAnswers.size() >= kMaxFontconfigAnswers) c.fontconfigAnswers.clear();
  c.fontconfigAnswers.emplace(name, std::make_pair(*path, found ? *index : 0));
  return found;
}

// A name with a slash is a path; N is looked up in each KROFONTPATH
// directory, then in /usr/share/fonts/truetype, then through fontconfig.
bool findFont(TextCache &c, const char *name, std::string *path, long *index) {
  *index = 0;
  if (std::strchr(name, '/')) {
    *path = name;
    return true;
  }
  if (!*name) return false;
  if (const char *env = std::getenv("KROFONTPATH")) {
    const std::string dirs = env;
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      if (end > at && findInDirectory(dirs.substr(at, end - at), name, path)) return true;
      at = end + 1;
    }
  }
  if (findInDirectory("/usr/share/fonts/truetype", name, path)) return true;
  return fontconfigFont(c, name, path, index);
}

// "font not found: NAME", the name cut short when long and each byte
// outside printable ASCII shown as '?': the text may reach a terminal.
// Valid until the calling thread's next call.
const char *notFound(const char *name) {
  constexpr size_t kShown = 200;
  thread_local std::string text;
  text = kErrNoFont;
  text += ": ";
  size_t n = 0;
  for (; name[n] && n < kShown; n++) text += name[n] >= 0x20 && name[n] <= 0x7e ? name[n] : '?';
  if (name[n]) text += "...";
  return text.c_str();
}

// ---- Faces and glyphs ---------------------------------------------------------

void dropGlyphs(TextCache &c) {
  c.glyphs.clear();
  c.glyphBytes = 0;
  c.glyphDrops++;
}

// The open face for the font, opening it on first use. nullptr with *err.
Face *openFace(TextCache &c, const char *name, const char **err) {
  std::string path;
  long index = 0;
  if (!findFont(c, name, &path, &index)) {
    *err = *name ? notFound(name) : kErrNoFont;
    return nullptr;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = notFound(name);
    return nullptr;
  }
  // A pipe or a device would block or never end.
  if (!S_ISREG(st.st_mode)) {
    *err = kErrBadFont;
    return nullptr;
  }
  for (Face &f : c.faces)
    if (f.path == path && f.index == index && f.dev == st.st_dev && f.ino == st.st_ino &&
        f.bytes == st.st_size && f.mtime.tv_sec == st.st_mtim.tv_sec &&
        f.mtime.tv_nsec == st.st_mtim.tv_nsec)
      return &f;

  if (!c.lib && FT_Init_FreeType(&c.lib) != 0) {
    c.lib = nullptr;
    *err = kErrFreeType;
    return nullptr;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(c.lib, path.c_str(), index, &face) != 0) {
    *err = kErrBadFont;
    return nullptr;
  }
  if (!face->charmap && face->num_charmaps > 0 &&
      FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
    FT_Set_Charmap(face, face->charmaps[0]);
  if (c.faces.size() >= kTextMaxFaces) {
    FT_Done_Face(c.faces.front().face);
    c.faces.erase(c.faces.begin());
    dropGlyphs(c);  // keys of the dropped face could be reused
  }
  Face f;
  f.path = path;
  f.index = index;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.bytes = st.st_size;
  f.mtime = st.st_mtim;
  f.face = face;
  f.id = c.nextFaceId++;
  std::fill(std::begin(f.ascii), std::end(f.ascii), -1);
  c.faces.push_back(std::move(f));
  return &c.faces.back();
}

bool setSize(Face *f, double points) {
  if (f->points == points) return true;
  f->points = 0;
  const long size = std::lround(points * 64.0);
  if (FT_Set_Char_Size(f->face, 0, size < 1 ? 1 : size, kDpi, kDpi) != 0) return false;
  f->points = points;
  return true;
}

// Loads glyph `index` of the face as its size and transform stand, and
// takes its advance and bitmap box (FreeType sets the box of an outline
// without rasterising it). False for a glyph the font cannot give, as
// when rendering it would fail.
bool loadGlyph(FT_Face face, FT_UInt index, Glyph *g) {
  if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap &bm = slot->bitmap;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_BBox box;
    FT_Outline_Get_CBox(&slot->outline, &box);
    const int64_t w = (static_cast<int64_t>(box.xMax) - box.xMin) / 64 + 2;
    const int64_t h = (static_cast<int64_t>(box.yMax) - box.yMin) / 64 + 2;
    if (w > kTextMaxGlyphSide || h > kTextMaxGlyphSide || w * h > kTextMaxGlyphPixels) return false;
    // FreeType's renderer supersamples overlapping contours four times
    // over and gives up on such glyphs wider than its spans reach.
    if ((slot->outline.flags & FT_OUTLINE_OVERLAP) && static_cast<int64_t>(bm.width) * 4 > 0x7FFF)
      return false;
  } else if (slot->format != FT_GLYPH_FORMAT_BITMAP ||
             (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO)) {
    return false;
  }
  if (bm.width > static_cast<unsigned>(kTextMaxGlyphSide) || bm.rows > static_cast<unsigned>(kTextMaxGlyphSide) ||
      static_cast<int64_t>(bm.width) * bm.rows > kTextMaxGlyphPixels)
    return false;
  g->advance = slot->advance.x;
  g->left = slot->bitmap_left;
  g->top = slot->bitmap_top;
  g->w = static_cast<int>(bm.width);
  g->h = static_cast<int>(bm.rows);
  return true;
}

// Adds the coverage of 4x4 supersampled spans into their pixels, as
// FreeType's own renderer does for outlines with overlapping contours.
struct Supersampled {
  unsigned char *bottom;  // the window's bottom row
  int pitch;
};
void addSupersampledSpans(int y, int count, const FT_Span *spans, void *user) {
  const auto *t = static_cast<const Supersampled *>(user);
  unsigned char *row = t->bottom - static_cast<ptrdiff_t>(y / 4) * t->pitch;
  for (; count-- > 0; spans++) {
    const unsigned cover = (spans->coverage + 8u) / 16u;
    // The up to four subpixels of a pixel summed in a register, one step at
    // a time as if stored after each (the clip box keeps x at 0 or more).
    const int end = spans->x + spans->len;
    for (int x = spans->x; x < end;) {
      const int px = x / 4, stop = end < px * 4 + 4 ? end : px * 4 + 4;
      unsigned v = row[px];
      if (v + static_cast<unsigned>(stop - x) * cover < 256) {  // no step reaches full
        v += static_cast<unsigned>(stop - x) * cover;
        x = stop;
      }
      for (; x < stop; x++) {
        const unsigned sum = v + cover;
        v = (sum - (sum >> 8)) & 0xFFu;  // 256 is full: 255
      }
      row[px] = static_cast<unsigned char>(v);
    }
  }
}

// Spans of a window of a glyph rendered in the glyph's own coordinates
// (0, 0 its bitmap box's bottom-left corner) into the window's rows.
// FreeType keeps them inside the clip box; they are held to it here too.
struct WindowSpans {
  unsigned char *top;  // the window's top row
  int w, h, cx, topY;  // size, first column, and the glyph row (from the bottom) of `top`
};
void putWindowSpans(int y, int count, const FT_Span *spans, void *user) {
  const auto *t = static_cast<const WindowSpans *>(user);
  const int r = t->topY - y;
  if (r < 0 || r >= t->h) return;
  unsigned char *row = t->top + static_cast<ptrdiff_t>(r) * t->w;
  for (; count-- > 0; spans++) {
    const int from = std::max(spans->x - t->cx, 0), to = std::min(spans->x + spans->len - t->cx, t->w);
    if (from < to) std::memset(row + from, spans->coverage, static_cast<size_t>(to - from));
  }
}

// Coverage 0 .. 255 of the columns cx .. cx + w - 1 and rows ry .. ry + h - 1
// of the glyph just loaded (its whole bitmap as FreeType would render it),
// into `out`, w bytes a row. Only this window is rasterised: a vast glyph
// of which a sliver shows costs the sliver.
bool renderWindow(FT_Library lib, FT_GlyphSlot slot, const Glyph &g, int cx, int ry, int w, int h,
                  unsigned char *out) {
  std::memset(out, 0, static_cast<size_t>(w) * static_cast<size_t>(h));
  if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
    const FT_Bitmap &bm = slot->bitmap;
    const bool mono = bm.pixel_mode == FT_PIXEL_MODE_MONO;
    const int levels = !mono && bm.num_grays > 1 ? bm.num_grays - 1 : 255;
    for (int y = 0; y < h; y++) {
      const int sy = ry + y;
      // A negative pitch means the rows are stored bottom-up.
      const unsigned char *row = bm.buffer + static_cast<ptrdiff_t>(sy) * bm.pitch;
      if (bm.pitch < 0) row = bm.buffer + static_cast<ptrdiff_t>(g.h - 1 - sy) * -bm.pitch;
      unsigned char *dst = out + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = 0; x < w; x++) {
        const int sx = cx + x;
        dst[x] = mono ? ((row[sx >> 3] >> (7 - (sx & 7))) & 1 ? 255 : 0)
                      : static_cast<unsigned char>(levels == 255 ? row[sx] : row[sx] * 255 / levels);
      }
    }
    return true;
  }
  FT_Raster_Params params;
  std::memset(&params, 0, sizeof params);
  FT_Outline &outline = slot->outline;
  params.source = &outline;
  FT_Error err;
  if (!(outline.flags & FT_OUTLINE_OVERLAP)) {
    // The glyph's box to the origin, as FreeType renders the whole glyph,
    // whatever the window: a window of its own at the origin would put
    // the outline elsewhere by whole pixels, and the rasteriser's points
    // between two off-curve points are halved toward zero, so coordinates
    // that turn negative move them by 1/64 and the coverage by a level or
    // two. The window is cut out by the clip box instead.
    const FT_Pos dx = static_cast<FT_Pos>(g.left) * 64, dy = (static_cast<FT_Pos>(g.top) - g.h) * 64;
    FT_Outline_Translate(&outline, -dx, -dy);
    WindowSpans t{out, w, h, cx, g.h - 1 - ry};
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = putWindowSpans;
    params.user = &t;
    params.clip_box.xMin = cx;
    params.clip_box.xMax = static_cast<FT_Pos>(cx) + w;
    params.clip_box.yMin = static_cast<FT_Pos>(g.h) - ry - h;
    params.clip_box.yMax = static_cast<FT_Pos>(g.h) - ry;
    err = FT_Outline_Render(lib, &outline, &params);
    FT_Outline_Translate(&outline, dx, dy);
    return err == 0;
  }
  // Overlapping contours, supersampled: the window's bottom-left corner to
  // the origin, in whole pixels, then the points times four, which keeps
  // every halving exact.
  const FT_Pos dx = (static_cast<FT_Pos>(g.left) + cx) * 64;
  const FT_Pos dy = (static_cast<FT_Pos>(g.top) - ry - h) * 64;
  FT_Outline_Translate(&outline, -dx, -dy);
  {
    Supersampled t{out + static_cast<size_t>(h - 1) * static_cast<size_t>(w), w};
    for (int i = 0; i < outline.n_points; i++) {
      outline.points[i].x *= 4;
      outline.points[i].y *= 4;
    }
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = addSupersampledSpans;
    params.user = &t;
    params.clip_box.xMax = static_cast<FT_Pos>(w) * 4;
    params.clip_box.yMax = static_cast<FT_Pos>(h) * 4;
    err = FT_Outline_Render(lib, &outline, &params);
    for (int i = 0; i < outline.n_points; i++) {
      outline.points[i].x /= 4;
      outline.points[i].y /= 4;
    }
  }
  FT_Outline_Translate(&outline, dx, dy);
  return err == 0;
}

// The cached glyph: metrics, and the whole bitmap when it is small. Valid
// until the next call: the cache may be dropped when full.
const Glyph &glyphFor(TextCache &c, Face *f, uint64_t sizeKey, FT_UInt index) {
  const GlyphKey key{f->id, sizeKey, index};
  auto it = c.glyphs.find(key);
  if (it != c.glyphs.end()) return it->second;
  Glyph g;
  if (!loadGlyph(f->face, index, &g)) g = Glyph{};
  const size_t pixels = static_cast<size_t>(g.w) * static_cast<size_t>(g.h);
  if (pixels > 0 && pixels <= kMaxCachedGlyphBytes) {
    g.bits.resize(pixels + kCoveragePad);
    if (renderWindow(c.lib, f->face->glyph, g, 0, 0, g.w, g.h, g.bits.data())) {
      g.hasBits = true;
    } else {
      g = Glyph{};
    }
  }
  const size_t cost = g.bits.size() + sizeof(Glyph) + 64;
  if (c.glyphBytes + cost > kTextMaxCacheBytes) dropGlyphs(c);
  c.glyphBytes += cost;
  return c.glyphs.emplace(key, std::move(g)).first->second;
}

// ---- Text -----------------------------------------------------------------

// Next code point: UTF-8 when the bytes are valid UTF-8 (no overlong
// forms, surrogates or values past U+10FFFF), else the one byte as Latin-1.
uint32_t nextCodePoint(const unsigned char *&p, const unsigned char *end) {
  const uint32_t b0 = *p;
  int len = 0;
  uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0x80) {
    p++;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (len == 0 || end - p < len || p[1] < lo || p[1] > hi) {
    p++;
    return b0;
  }
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (int i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) {
      p++;
      return b0;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  p += len;
  return cp;
}

struct Placed {
  FT_UInt index;
  int64_t pen;      // 26.6 offset along the baseline from the start
  int64_t x, y;     // top-left of the bitmap, unrotated text
  int w, h;
};

struct Layout {
  std::vector<Placed> glyphs;
  bool inked = false;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // ink box, exclusive right and bottom
};

// Pairs whose kerning is kept, dropped together when full.
constexpr size_t kMaxKernPairs = size_t{1} << 16;

int64_t kernFor(TextCache &c, Face *f, uint64_t sizeKey, FT_UInt left, FT_UInt right) {
  const KernKey key{f->id, sizeKey, left, right};
  const auto known = c.kerns.find(key);
  if (known != c.kerns.end()) return known->second;
  FT_Vector delta;
  const int64_t kern = FT_Get_Kerning(f->face, left, right, FT_KERNING_DEFAULT, &delta) == 0 ? delta.x : 0;
  if (c.kerns.size() >= kMaxKernPairs) c.kerns.clear();
  c.kerns.emplace(key, kern);
  return kern;
}

// Places every glyph of the text, unrotated, with its baseline's left end
// at (x, y), but no more than kTextMaxMarks marks on one base.
void layOut(TextCache &c, Face *f, uint64_t sizeKey, const char *text, int64_t x, int64_t y,
            Layout *out) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + std::strlen(text);
  const bool kerning = FT_HAS_KERNING(f->face);
  int64_t pen = 0;
  FT_UInt prev = 0;
  size_t marks = 0;  // glyphs of zero advance since the last that advanced
  while (p < end) {
    const uint32_t code = nextCodePoint(p, end);
    FT_UInt index;
    if (code < 128) {
      if (f->ascii[code] < 0) f->ascii[code] = FT_Get_Char_Index(f->face, code);
      index = static_cast<FT_UInt>(f->ascii[code]);
    } else {
      index = FT_Get_Char_Index(f->face, code);
    }
    const Glyph &g = glyphFor(c, f, sizeKey, index);
    // Marks stacked past the limit all land on the same pixels: dropped,
    // as if not in the text.
    if (g.advance == 0 && marks++ >= kTextMaxMarks) continue;
    if (g.advance != 0) marks = 0;
    if (kerning && prev && index) pen += kernFor(c, f, sizeKey, prev, index);
    // Hinted advances and kerning are whole pixels, so pen / 64 is exact.
    const int64_t gx = x + (pen >> 6) + g.left, gy = y - g.top;
    out->glyphs.push_back({index, pen, gx, gy, g.w, g.h});
    if (g.w > 0 && g.h > 0) {
      if (!out->inked) {
        out->x0 = gx;
        out->y0 = gy;
        out->x1 = gx + g.w;
        out->y1 = gy + g.h;
        out->inked = true;
      }
      out->x0 = gx < out->x0 ? gx : out->x0;
      out->y0 = gy < out->y0 ? gy : out->y0;
      out->x1 = gx + g.w > out->x1 ? gx + g.w : out->x1;
      out->y1 = gy + g.h > out->y1 ? gy + g.h : out->y1;
    }
    pen += g.advance;
    prev = index;
  }
}

int clampInt(double v) {
  if (!(v > INT_MIN)) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(std::lround(v));
}

// The box corners (lower left, lower right, upper right, upper left),
// turned by `angle` about the start of the baseline.
void fillBounds(const Layout &lay, int64_t x, int64_t y, double angle, int *bounds) {
  const double corner[4][2] = {{static_cast<double>(lay.x0), static_cast<double>(lay.y1)},
                               {static_cast<double>(lay.x1), static_cast<double>(lay.y1)},
                               {static_cast<double>(lay.x1), static_cast<double>(lay.y0)},
                               {static_cast<double>(lay.x0), static_cast<double>(lay.y0)}};
  const double cs = std::cos(angle), sn = std::sin(angle);
  for (int i = 0; i < 4; i++) {
    double cx = lay.inked ? corner[i][0] - static_cast<double>(x) : 0;
    double cy = lay.inked ? corner[i][1] - static_cast<double>(y) : 0;
    if (angle != 0) {
      const double rx = cx * cs + cy * sn, ry = -cx * sn + cy * cs;
      cx = rx;
      cy = ry;
    }
    bounds[2 * i] = clampInt(static_cast<double>(x) + cx);
    bounds[2 * i + 1] = clampInt(static_cast<double>(y) + cy);
  }
}

// ---- Drawing ----------------------------------------------------------------

// Coverage 0 .. 255 of `color` over the pixel, alpha honoured.
inline int blend(int dst, int color, int coverage) {
  const int k = coverage * (KRO_ALPHA_TRANSPARENT - kroTrueColorGetAlpha(color));  // 0 .. 32385
  if (k == 0) return dst;
  constexpr int kFull = 255 * KRO_ALPHA_TRANSPARENT;
  const int da = kroTrueColorGetAlpha(dst);
  if (da == 0) {  // an opaque pixel (every JPEG) stays opaque
    const int r = (kroTrueColorGetRed(dst) * (kFull - k) + kroTrueColorGetRed(color) * k + kFull / 2) / kFull;
    const int g =
        (kroTrueColorGetGreen(dst) * (kFull - k) + kroTrueColorGetGreen(color) * k + kFull / 2) / kFull;
    const int b = (kroTrueColorGetBlue(dst) * (kFull - k) + kroTrueColorGetBlue(color) * k + kFull / 2) / kFull;
    return (r << 16) | (g << 8) | b;
  }
  // "Over" for a translucent pixel.
  const double sa = static_cast<double>(k) / kFull;
  const double dA = (KRO_ALPHA_TRANSPARENT - da) / 127.0;
  const double oa = sa + dA * (1 - sa);
  auto ch = [&](int s, int d) {
    return static_cast<int>(std::lround((s * sa + d * dA * (1 - sa)) / oa));
  };
  const int r = ch(kroTrueColorGetRed(color), kroTrueColorGetRed(dst));
  const int g = ch(kroTrueColorGetGreen(color), kroTrueColorGetGreen(dst));
  const int b = ch(kroTrueColorGetBlue(color), kroTrueColorGetBlue(dst));
  const int a = KRO_ALPHA_TRANSPARENT - static_cast<int>(std::lround(oa * 127));
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Coverage 0 .. 255 of an opaque colour over opaque pixels: each channel
// (d * (255 - c) + s * c + 127) / 255. That is blend()'s value for an
// opaque colour: with k = 127 c it reduces to d + floor(((s - d) c + 127) / 255).
// x / 255 for x up to 65152 is (x + 1 + (x >> 8)) >> 8, so 16-bit lanes
// hold it all; alpha, 0 on both sides, stays 0.
inline int blendOpaque(int dst, int solid, int c) {
  int out = 0;
  for (int s = 0; s < 24; s += 8) {
    const int x = ((dst >> s) & 0xFF) * (255 - c) + ((solid >> s) & 0xFF) * c + 127;
    out |= ((x + 1 + (x >> 8)) >> 8) << s;
  }
  return out;
}

#if defined(KRO_SSE2)
// Eight pixels at once, with eight coverages in the low half of `cov8`;
// false, with nothing written, if any of them is not opaque. x / 255 is
// also (x * 0x8081) >> 23 for every 16-bit x: a high multiply and a shift.
inline bool blendOpaque8(int *px, __m128i cov8, __m128i color16) {
  const __m128i zero = _mm_setzero_si128(), k255 = _mm_set1_epi16(255), k127 = _mm_set1_epi16(127),
                magic = _mm_set1_epi16(static_cast<short>(0x8081));
  __m128i *at = reinterpret_cast<__m128i *>(px);
  const __m128i d[2] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1)};
  const __m128i top = _mm_and_si128(_mm_or_si128(d[0], d[1]), _mm_set1_epi32(~0xFFFFFF));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(top, zero)) != 0xFFFF) return false;
  const __m128i pairs = _mm_unpacklo_epi8(cov8, cov8);  // c0 c0 c1 c1 .. c7 c7
  for (int half = 0; half < 2; half++) {
    const __m128i quad = half ? _mm_unpackhi_epi8(pairs, pairs) : _mm_unpacklo_epi8(pairs, pairs);
    __m128i lanes[2];
    for (int i = 0; i < 2; i++) {
      const __m128i c = i ? _mm_unpackhi_epi8(quad, zero) : _mm_unpacklo_epi8(quad, zero);
      const __m128i dd = i ? _mm_unpackhi_epi8(d[half], zero) : _mm_unpacklo_epi8(d[half], zero);
      __m128i x = _mm_add_epi16(_mm_mullo_epi16(dd, _mm_sub_epi16(k255, c)), _mm_mullo_epi16(color16, c));
      lanes[i] = _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(x, k127), magic), 7);
    }
    _mm_storeu_si128(at + half, _mm_packus_epi16(lanes[0], lanes[1]));
  }
  return true;
}
#endif

struct Wide;  // the AVX2 blend's constants, made once a call

#if defined(KRO_TEXT_AVX2)
struct Wide {
  __m256i top, zero, k255, k127, magic, color16, spreadLo, spreadHi;
};
__attribute__((target("avx2"))) inline Wide makeWide(int solid) {
  Wide w;
  w.top = _mm256_set1_epi32(~0xFFFFFF);
  w.zero = _mm256_setzero_si256();
  w.k255 = _mm256_set1_epi16(255);
  w.k127 = _mm256_set1_epi16(127);
  w.magic = _mm256_set1_epi16(static_cast<short>(0x8081));
  w.color16 = _mm256_unpacklo_epi8(_mm256_set1_epi32(solid), w.zero);
  // Per 128-bit half, unpacking the pixels' low and high bytes gives pixels
  // 0, 1 and 2, 3 (4, 5 and 6, 7 in the upper half): their coverages, 16
  // bits each, four times over.
  const char z = -128;
  w.spreadLo = _mm256_setr_epi8(0, z, 0, z, 0, z, 0, z, 1, z, 1, z, 1, z, 1, z,  //
                                4, z, 4, z, 4, z, 4, z, 5, z, 5, z, 5, z, 5, z);
  w.spreadHi = _mm256_setr_epi8(2, z, 2, z, 2, z, 2, z, 3, z, 3, z, 3, z, 3, z,  //
                                6, z, 6, z, 6, z, 6, z, 7, z, 7, z, 7, z, 7, z);
  return w;
}
// blendOpaque8 in one 256-bit register, for processors that have AVX2:
// the same sums, each coverage spread to its pixel's four channels by one
// byte shuffle.
__attribute__((target("avx2"))) inline bool blendOpaque8Avx2(int *px, uint64_t cov8, const Wide &w) {
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(px));
  if (!_mm256_testz_si256(d, w.top)) return false;
  const __m256i cov = _mm256_set1_epi64x(static_cast<long long>(cov8));
  __m256i lanes[2];
  for (int i = 0; i < 2; i++) {
    const __m256i c = _mm256_shuffle_epi8(cov, i ? w.spreadHi : w.spreadLo);
    const __m256i dd = i ? _mm256_unpackhi_epi8(d, w.zero) : _mm256_unpacklo_epi8(d, w.zero);
    const __m256i x =
        _mm256_add_epi16(_mm256_mullo_epi16(dd, _mm256_sub_epi16(w.k255, c)), _mm256_mullo_epi16(w.color16, c));
    lanes[i] = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(x, w.k127), w.magic), 7);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(px), _mm256_packus_epi16(lanes[0], lanes[1]));
  return true;
}
#endif

// The colour a call draws in, as each row's blend takes it.
struct Ink {
  int color = 0;
  int solid = 0;        // what full coverage leaves, as blend() packs it
  bool opaque = false;  // alpha 0
  bool none = false;    // a fully transparent colour on true colour: blends nothing
  // The image's, held here so that a copy in a local can be known not to
  // change as pixels are stored.
  bool trueColor = false;
  size_t sx = 0, sy = 0, pixels = 0;
  int *tpixels = nullptr;
  unsigned char *indices = nullptr;
#if defined(KRO_SSE2)
  __m128i color16;
#endif
  Ink(kroImagePtr im, int c) : color(c), solid(c & 0xFFFFFF) {
    opaque = kroTrueColorGetAlpha(c) == 0;
    trueColor = im->trueColor != 0;
    none = trueColor && kroTrueColorGetAlpha(c) == KRO_ALPHA_TRANSPARENT;
    sx = static_cast<size_t>(im->sx);
    sy = static_cast<size_t>(im->sy);
    pixels = sx * sy;
    tpixels = im->tpixels;
    indices = im->pixels;
#if defined(KRO_SSE2)
    color16 = _mm_unpacklo_epi8(_mm_set1_epi32(solid), _mm_setzero_si128());
#endif
  }
};

// n coverage bytes at `src` (kCoveragePad readable past them) into the
// pixels from (x0, y) on, all inside the image. Opaque colour over opaque
// pixels goes eight pixels at a time, in groups of columns 8k .. 8k + 7
// whatever x0 is, the coverage outside the n bytes 0, which leaves a pixel
// as it was. So two glyphs whose rows meet in a group load and store it
// at the same addresses, and the second's load takes the first's stores
// whole: a load that overlaps a store in part waits until it is written.
template <bool kAvx2>
[[gnu::always_inline]] inline void blendRow(const Ink &ink, [[maybe_unused]] const Wide *wide,
                                         const unsigned char *src, size_t n, int64_t x0, int64_t y) {
  const size_t row = static_cast<size_t>(y) * ink.sx;
  if (!ink.trueColor) {
    unsigned char *dst = ink.indices + row + static_cast<size_t>(x0);
    for (size_t i = 0; i < n; i++)
      if (src[i] >= 128) dst[i] = static_cast<unsigned char>(ink.color);
    return;
  }
  if (ink.none) return;
  int *const line = ink.tpixels + row;
  const size_t a = static_cast<size_t>(x0), b = a + n;
  size_t from = a;  // where one-by-one compositing starts
  if (ink.opaque) {
    for (size_t j = a & ~size_t{7};; j += 8) {
      if (j >= b) return;
      // The coverage of columns j .. j + 7: one 8-byte read, shifted and
      // masked (a short copy to the stack and a load of all eight stalls on
      // store forwarding).
      uint64_t eight;
      if (j < a) {
        std::memcpy(&eight, src, 8);
        eight = kLittleEndian ? eight << (8 * (a - j)) : eight >> (8 * (a - j));
      } else {
        std::memcpy(&eight, src + (j - a), 8);
      }
      if (b - j < 8) {
        const unsigned past = static_cast<unsigned>(8 * (8 - (b - j)));
        eight &= kLittleEndian ? ~uint64_t{0} >> past : ~uint64_t{0} << past;
      }
      if (eight == 0) continue;  // the empty spans that are most of a glyph's box
      if (eight == ~uint64_t{0}) {  // full coverage of an opaque colour: the colour, whatever was there
#if defined(KRO_SSE2)
        const __m128i solid4 = _mm_set1_epi32(ink.solid);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(line + j), solid4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(line + j + 4), solid4);
#else
        for (int k = 0; k < 8; k++) line[j + k] = ink.solid;
#endif
        continue;
      }
      from = j < a ? a : j;
      if (row + j + 8 > ink.pixels) break;
      // Translucent pixels break off: the rest of the row is composited one by one.
#if defined(KRO_TEXT_AVX2)
      if constexpr (kAvx2) {
        if (!blendOpaque8Avx2(line + j, eight, *wide)) break;
        continue;
      }
#endif
#if defined(KRO_SSE2)
      if (!blendOpaque8(line + j, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&eight)), ink.color16)) break;
#else
      int top = 0;
      for (int k = 0; k < 8; k++) top |= line[j + k];
      if (top & ~0xFFFFFF) break;
      for (int k = 0; k < 8; k++)
        line[j + k] = blendOpaque(line[j + k], ink.solid, (eight >> (kLittleEndian ? 8 * k : 56 - 8 * k)) & 0xFF);
#endif
    }
  }
  for (size_t i = from; i < b; i++) {
    const int c = src[i - a];
    if (c == 0) continue;
    if (ink.opaque && c == 255) {
      line[i] = ink.solid;
    } else if (ink.opaque && (line[i] & ~0xFFFFFF) == 0) {
      line[i] = blendOpaque(line[i], ink.solid, c);
    } else {
      line[i] = blend(line[i], ink.color, c);
    }
  }
}

// Puts a coverage bitmap with top-left (gx, gy) into the image, clipped.
// `bits` holds kCoveragePad readable bytes past its w * h.
void drawBitmap(kroImagePtr im, const Ink &ink, const unsigned char *bits, int w, int h, int64_t gx,
                int64_t gy) {
  const int64_t x0 = gx < 0 ? 0 : gx, y0 = gy < 0 ? 0 : gy;
  const int64_t x1 = gx + w > im->sx ? im->sx : gx + w, y1 = gy + h > im->sy ? im->sy : gy + h;
  if (x0 >= x1 || y0 >= y1) return;
  for (int64_t y = y0; y < y1; y++)
    blendRow<false>(ink, nullptr, bits + static_cast<size_t>(y - gy) * static_cast<size_t>(w) + (x0 - gx),
                    static_cast<size_t>(x1 - x0), x0, y);
}

// Glyphs drawn an image row at a time, each row through the glyphs in
// their order: every pixel gets the same blends in the same order as
// drawing glyph after glyph, but the image is read along its rows, not
// down each glyph's column of rows 8 KB or more apart (which, on the same
// cache sets, push each other out), and a row's pixels can be fetched
// ahead. In groups of a bounded number of glyphs, so that a row's search
// for the glyphs on it is bounded by their drawing.
template <bool kAvx2>
[[gnu::always_inline]] inline void drawStampsWith(const Ink &inkIn, const Wide *wide, const std::vector<Stamp> &stamps) {
  const Ink ink = inkIn;  // a local: not reloaded after each store
  const int64_t sx = static_cast<int64_t>(ink.sx), sy = static_cast<int64_t>(ink.sy);
  constexpr size_t kGroup = 64;
  // A glyph's pixels this many rows below the one drawn are fetched ahead.
  constexpr int64_t kPrefetchRows = 2;
  for (size_t g0 = 0; g0 < stamps.size(); g0 += kGroup) {
    const size_t g1 = std::min(stamps.size(), g0 + kGroup);
    int64_t top = INT64_MAX, bottom = INT64_MIN;
    for (size_t k = g0; k < g1; k++) {
      top = std::min(top, stamps[k].y);
      bottom = std::max(bottom, stamps[k].y + stamps[k].h);
    }
    top = std::max<int64_t>(top, 0);
    bottom = std::min<int64_t>(bottom, sy);
    for (int64_t y = top; y < bottom; y++)
      for (size_t k = g0; k < g1; k++) {
        const Stamp &st = stamps[k];
        if (y < st.y || y >= st.y + st.h) continue;
        const int64_t x0 = std::max<int64_t>(st.x, 0), x1 = std::min<int64_t>(st.x + st.w, sx);
        if (x0 >= x1) continue;
        blendRow<kAvx2>(ink, wide, st.bits + static_cast<size_t>(y - st.y) * static_cast<size_t>(st.w) + (x0 - st.x),
                        static_cast<size_t>(x1 - x0), x0, y);
        if (ink.trueColor && y + kPrefetchRows < std::min<int64_t>(st.y + st.h, sy)) {
          const int *ahead = ink.tpixels + static_cast<size_t>(y + kPrefetchRows) * ink.sx;
          for (int64_t x = x0 & ~int64_t{15}; x < x1; x += 16) __builtin_prefetch(ahead + x, 1);
        }
      }
  }
}

#if defined(KRO_TEXT_AVX2)
// The whole drawing compiled for AVX2, so that its blend inlines.
__attribute__((target("avx2"), flatten)) void drawStampsAvx2(const Ink &ink, const std::vector<Stamp> &stamps) {
  const Wide wide = makeWide(ink.solid);
  drawStampsWith<true>(ink, &wide, stamps);
}
#endif

void drawStamps(const Ink &ink, const std::vector<Stamp> &stamps) {
#if defined(KRO_TEXT_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && textAvx2) {
    drawStampsAvx2(ink, stamps);
    return;
  }
#endif
  drawStampsWith<false>(ink, nullptr, stamps);
}

void drawText(TextCache &c, Face *f, uint64_t sizeKey, const Layout &lay, kroImagePtr im, int color,
              int64_t x, int64_t y, double angle) {
  const Ink ink(im, color);
  if (ink.none) return;
  std::vector<unsigned char> scratch;
  // The part of a w x h glyph at (gx, gy) that lands on the image,
  // rasterised alone and drawn.
  auto drawVisible = [&](const Glyph &g, int64_t gx, int64_t gy) {
    const int64_t cx0 = gx < 0 ? -gx : 0, ry0 = gy < 0 ? -gy : 0;
    const int64_t cx1 = gx + g.w > im->sx ? im->sx - gx : g.w, ry1 = gy + g.h > im->sy ? im->sy - gy : g.h;
    if (cx0 >= cx1 || ry0 >= ry1) return;
    const int ww = static_cast<int>(cx1 - cx0), wh = static_cast<int>(ry1 - ry0);
    scratch.resize(static_cast<size_t>(ww) * static_cast<size_t>(wh) + kCoveragePad);
    if (!renderWindow(c.lib, f->face->glyph, g, static_cast<int>(cx0), static_cast<int>(ry0), ww, wh,
                      scratch.data()))
      return;
    drawBitmap(im, ink, scratch.data(), ww, wh, gx + cx0, gy + ry0);
  };
  if (angle == 0) {
    auto shows = [&](const Placed &p) {
      return p.w > 0 && p.h > 0 && p.x < im->sx && p.y < im->sy && p.x + p.w > 0 && p.y + p.h > 0;
    };
    auto drawOne = [&](const Placed &p) {
      const Glyph &g = glyphFor(c, f, sizeKey, p.index);
      if (g.hasBits) {
        drawBitmap(im, ink, g.bits.data(), p.w, p.h, p.x, p.y);
        return;
      }
      Glyph large;  // loaded again, only its visible part rendered
      if (loadGlyph(f->face, p.index, &large) && large.w == p.w && large.h == p.h) drawVisible(large, p.x, p.y);
    };
    // Runs of cached glyphs go to drawStamps. Their bits stay valid while
    // the cache is not emptied; when a lookup empties it, the run so far
    // is drawn glyph by glyph instead.
    std::vector<Stamp> &stamps = c.stamps;
    stamps.clear();
    size_t from = 0;  // the run's first glyph
    uint64_t drops = c.glyphDrops;
    for (size_t k = 0; k < lay.glyphs.size(); k++) {
      const Placed &p = lay.glyphs[k];
      if (!shows(p)) continue;
      const Glyph &g = glyphFor(c, f, sizeKey, p.index);
      if (c.glyphDrops != drops) {
        for (size_t j = from; j <= k; j++)
          if (shows(lay.glyphs[j])) drawOne(lay.glyphs[j]);
        stamps.clear();
        from = k + 1;
        drops = c.glyphDrops;
        continue;
      }
      if (g.hasBits) {
        stamps.push_back({g.bits.data(), p.w, p.h, p.x, p.y});
        continue;
      }
      drawStamps(ink, stamps);
      stamps.clear();
      drawOne(p);
      from = k + 1;
      drops = c.glyphDrops;
    }
    drawStamps(ink, stamps);
    stamps.clear();
    return;
  }
  // Turned text: each glyph loaded through FreeType's transform at its
  // turned pen position; not cached.
  const double cs = std::cos(angle), sn = std::sin(angle);
  FT_Matrix m;
  m.xx = static_cast<FT_Fixed>(std::lround(cs * 65536.0));
  m.xy = static_cast<FT_Fixed>(std::lround(-sn * 65536.0));
  m.yx = static_cast<FT_Fixed>(std::lround(sn * 65536.0));
  m.yy = static_cast<FT_Fixed>(std::lround(cs * 65536.0));
  for (const Placed &p : lay.glyphs) {
    const double ox = static_cast<double>(x) + static_cast<double>(p.pen) / 64.0 * cs;
    const double oy = static_cast<double>(y) - static_cast<double>(p.pen) / 64.0 * sn;
    const double fx = std::floor(ox), fy = std::floor(oy);
    if (!(fx > -1e15 && fx < 1e15 && fy > -1e15 && fy < 1e15)) continue;
    FT_Vector delta;
    delta.x = static_cast<FT_Pos>(std::lround((ox - fx) * 64.0));
    delta.y = static_cast<FT_Pos>(std::lround((fy - oy) * 64.0));
    FT_Set_Transform(f->face, &m, &delta);
    Glyph g;
    const bool ok = loadGlyph(f->face, p.index, &g);
    FT_Set_Transform(f->face, nullptr, nullptr);
    if (!ok || g.w <= 0 || g.h <= 0) continue;
    drawVisible(g, static_cast<int64_t>(fx) + g.left, static_cast<int64_t>(fy) - g.top);
  }
}

const char *stringFT(kroImagePtr im, int *bounds, int color, const char *font, double points,
                     double angle, int x, int y, const char *text) {
  if (!font) return kErrNoFont;
  if (!(points > 0) || points > kTextMaxPoints) return kErrSize;
  if (!std::isfinite(angle)) return kErrAngle;
  if (!text) text = "";
  if (std::strlen(text) > kTextMaxBytes) return kErrText;
  if (im && !im->trueColor && (color < 0 || color >= KRO_MAX_COLORS)) return kErrIndex;
  if (im && (!validSize(im->sx, im->sy) || (im->trueColor ? !im->tpixels : !im->pixels))) return kErrMemory;

  TextCache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  const char *err = nullptr;
  Face *f = openFace(c, font, &err);
  if (!f) return err;
  if (!setSize(f, points)) return kErrBadFont;
  uint64_t sizeKey;
  std::memcpy(&sizeKey, &points, sizeof sizeKey);

  // A caller that aligns text measures it, then draws the same text
  // elsewhere (annotate does so for every line): the drawing call reuses
  // the measuring call's layout, moved, as layOut is the same at any origin.
  // Guarded by c.lock; a face opened again gets a new id.
  struct LastLayout {
    uint64_t faceId = 0, sizeKey = 0;
    std::string text;
    int64_t x = 0, y = 0;
    Layout lay;
  };
  static LastLayout *last = new LastLayout;
  Layout &lay = last->lay;  // moved or made in place: no copy a call
  if (last->faceId == f->id && last->sizeKey == sizeKey && last->text == text) {
    const int64_t dx = x - last->x, dy = y - last->y;
    for (Placed &p : lay.glyphs) {
      p.x += dx;
      p.y += dy;
    }
    lay.x0 += dx;
    lay.x1 += dx;
    lay.y0 += dy;
    lay.y1 += dy;
    last->x = x;
    last->y = y;
  } else {
    last->faceId = 0;  // nothing kept if this layout fails part way
    lay.glyphs.clear();
    lay.inked = false;
    lay.x0 = lay.y0 = lay.x1 = lay.y1 = 0;
    layOut(c, f, sizeKey, text, x, y, &lay);
    last->text = text;
    last->sizeKey = sizeKey;
    last->x = x;
    last->y = y;
    last->faceId = f->id;
  }
  if (bounds) fillBounds(lay, x, y, angle, bounds);
  if (im) drawText(c, f, sizeKey, lay, im, color, x, y, angle);
  return nullptr;
}

// The code of an error text (kroLastError).
int codeOf(const char *err) {
  if (!err) return KRO_OK;
  if (std::strncmp(err, kErrNoFont, std::strlen(kErrNoFont)) == 0) return KRO_E_ARGUMENT;
  if (err == kErrBadFont) return KRO_E_CORRUPT;
  if (err == kErrText) return KRO_E_LIMIT;
  if (err == kErrMemory || err == kErrFreeType) return KRO_E_NOMEM;
  return KRO_E_ARGUMENT;  // size, angle, palette index
}

}  // namespace
}  // namespace kro::detail

extern "C" {

const char *kroImageStringFT(kroImagePtr im, int *bounds, int color, const char *font, double points,
                             double angle, int x, int y, const char *text) {
  const kro::detail::ErrorScope scope;
  const char *err = kro::detail::guard<const char *>(kro::detail::kErrMemory, [&] {
    return kro::detail::stringFT(im, bounds, color, font, points, angle, x, y, text);
  });
  if (err) kro::detail::fail(kro::detail::codeOf(err));
  kro::detail::settle(!err, KRO_E_ARGUMENT);
  return err;
}

}  // extern "C"
