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

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kro::detail {
namespace {

// Points to pixels: 96 dots per inch, so 12 points are 16 pixels.
constexpr int kDpi = 96;
// A glyph bitmap larger than this is drawn but not kept.
constexpr size_t kMaxCachedGlyphBytes = size_t{64} << 10;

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
};

// One per process, never freed: the fonts and glyphs a run reuses.
struct TextCache {
  std::mutex lock;
  FT_Library lib = nullptr;
  std::vector<Face> faces;  // oldest first
  uint64_t nextFaceId = 1;
  std::unordered_map<GlyphKey, Glyph, GlyphKeyHash> glyphs;
  size_t glyphBytes = 0;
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

// Loads and renders glyph `index` of the face as its size and transform
// stand. False leaves an empty glyph (a glyph the font cannot give).
bool render(FT_Face face, FT_UInt index, Glyph *g, bool keepBits) {
  if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  g->advance = slot->advance.x;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_BBox box;
    FT_Outline_Get_CBox(&slot->outline, &box);
    const int64_t w = (static_cast<int64_t>(box.xMax) - box.xMin) / 64 + 2;
    const int64_t h = (static_cast<int64_t>(box.yMax) - box.yMin) / 64 + 2;
    if (w > kTextMaxGlyphSide || h > kTextMaxGlyphSide || w * h > kTextMaxGlyphPixels) return false;
  }
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
    return false;
  const FT_Bitmap &bm = slot->bitmap;
  const bool gray = bm.pixel_mode == FT_PIXEL_MODE_GRAY, mono = bm.pixel_mode == FT_PIXEL_MODE_MONO;
  if (!gray && !mono) return false;
  if (bm.width > static_cast<unsigned>(kTextMaxGlyphSide) || bm.rows > static_cast<unsigned>(kTextMaxGlyphSide) ||
      static_cast<int64_t>(bm.width) * bm.rows > kTextMaxGlyphPixels)
    return false;
  g->left = slot->bitmap_left;
  g->top = slot->bitmap_top;
  g->w = static_cast<int>(bm.width);
  g->h = static_cast<int>(bm.rows);
  if (!keepBits) return true;
  size_t n = 0;
  if (!mulSize(bm.width, bm.rows, &n)) return false;
  g->bits.assign(n, 0);
  const int levels = gray && bm.num_grays > 1 ? bm.num_grays - 1 : 255;
  for (unsigned y = 0; y < bm.rows; y++) {
    // A negative pitch means the rows are stored bottom-up.
    const unsigned char *row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
    if (bm.pitch < 0) row = bm.buffer + static_cast<ptrdiff_t>(bm.rows - 1 - y) * -bm.pitch;
    unsigned char *dst = g->bits.data() + static_cast<size_t>(y) * bm.width;
    for (unsigned x = 0; x < bm.width; x++)
      dst[x] = mono ? ((row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0)
                    : static_cast<unsigned char>(levels == 255 ? row[x] : row[x] * 255 / levels);
  }
  g->hasBits = true;
  return true;
}

// The cached glyph (metrics, and bits when small). Valid until the next
// call: the cache may be dropped when full.
const Glyph &glyphFor(TextCache &c, Face *f, uint64_t sizeKey, FT_UInt index) {
  const GlyphKey key{f->id, sizeKey, index};
  auto it = c.glyphs.find(key);
  if (it != c.glyphs.end()) return it->second;
  Glyph g;
  if (!render(f->face, index, &g, true)) g = Glyph{};
  if (g.bits.size() > kMaxCachedGlyphBytes) {
    g.bits.clear();
    g.bits.shrink_to_fit();
    g.hasBits = false;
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

// Places every glyph of the text, unrotated, with its baseline's left end at (x, y).
void layOut(TextCache &c, Face *f, uint64_t sizeKey, const char *text, int64_t x, int64_t y,
            Layout *out) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + std::strlen(text);
  const bool kerning = FT_HAS_KERNING(f->face);
  int64_t pen = 0;
  FT_UInt prev = 0;
  while (p < end) {
    const FT_UInt index = FT_Get_Char_Index(f->face, nextCodePoint(p, end));
    if (kerning && prev && index) {
      FT_Vector delta;
      if (FT_Get_Kerning(f->face, prev, index, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
    }
    const Glyph &g = glyphFor(c, f, sizeKey, index);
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

// Puts a coverage bitmap with top-left (gx, gy) into the image, clipped.
void drawBitmap(kroImagePtr im, const unsigned char *bits, int w, int h, int64_t gx, int64_t gy,
                int color) {
  const int64_t x0 = gx < 0 ? 0 : gx, y0 = gy < 0 ? 0 : gy;
  const int64_t x1 = gx + w > im->sx ? im->sx : gx + w, y1 = gy + h > im->sy ? im->sy : gy + h;
  for (int64_t y = y0; y < y1; y++) {
    const unsigned char *src = bits + static_cast<size_t>(y - gy) * static_cast<size_t>(w);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(im->sx);
    for (int64_t x = x0; x < x1; x++) {
      const int cov = src[x - gx];
      if (cov == 0) continue;
      if (im->trueColor) {
        int *px = im->tpixels + row + static_cast<size_t>(x);
        *px = blend(*px, color, cov);
      } else if (cov >= 128) {
        im->pixels[row + static_cast<size_t>(x)] = static_cast<unsigned char>(color);
      }
    }
  }
}

void drawText(TextCache &c, Face *f, uint64_t sizeKey, const Layout &lay, kroImagePtr im, int color,
              int64_t x, int64_t y, double angle) {
  if (angle == 0) {
    Glyph scratch;
    for (const Placed &p : lay.glyphs) {
      if (p.w <= 0 || p.h <= 0 || p.x >= im->sx || p.y >= im->sy || p.x + p.w <= 0 || p.y + p.h <= 0)
        continue;
      const Glyph &g = glyphFor(c, f, sizeKey, p.index);
      const unsigned char *bits = g.bits.data();
      if (!g.hasBits) {  // large glyph: rendered again, not kept
        if (!render(f->face, p.index, &scratch, true)) continue;
        bits = scratch.bits.data();
      }
      drawBitmap(im, bits, p.w, p.h, p.x, p.y, color);
    }
    return;
  }
  // Turned text: each glyph rendered through FreeType's transform at its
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
    FT_Vector delta;
    delta.x = static_cast<FT_Pos>(std::lround((ox - fx) * 64.0));
    delta.y = static_cast<FT_Pos>(std::lround((fy - oy) * 64.0));
    FT_Set_Transform(f->face, &m, &delta);
    Glyph g;
    const bool ok = render(f->face, p.index, &g, true);
    FT_Set_Transform(f->face, nullptr, nullptr);
    if (!ok || g.w <= 0 || g.h <= 0) continue;
    if (!(fx > -1e15 && fx < 1e15 && fy > -1e15 && fy < 1e15)) continue;
    drawBitmap(im, g.bits.data(), g.w, g.h, static_cast<int64_t>(fx) + g.left,
               static_cast<int64_t>(fy) - g.top, color);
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

  Layout lay;
  layOut(c, f, sizeKey, text, x, y, &lay);
  if (bounds) fillBounds(lay, x, y, angle, bounds);
  if (im) drawText(c, f, sizeKey, lay, im, color, x, y, angle);
  return nullptr;
}

}  // namespace
}  // namespace kro::detail

extern "C" {

const char *kroImageStringFT(kroImagePtr im, int *bounds, int color, const char *font, double points,
                             double angle, int x, int y, const char *text) {
  return kro::detail::guard<const char *>(kro::detail::kErrMemory, [&] {
    return kro::detail::stringFT(im, bounds, color, font, points, angle, x, y, text);
  });
}

}  // extern "C"
