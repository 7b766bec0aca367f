// kro info FILE [--json]: what a picture file holds, for a person or, with
// --json, for a program.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "kro.h"

namespace {

// One level's width and height in pixels; a level's index in Info::levels is its number in the
// file, 0 being the full picture.
struct Level {
  int sx, sy;
};

// What is shown of a file; chunk side 0 for formats without chunks.
struct Info {
  // Has no initial value: describe() sets it on each path that returns true, so callers may read
  // it only after success.
  const char *format;
  int sx = 0, sy = 0, trueColor = 0, colors = 0, chunkSide = 0;
  // Stays null for PNG and KRO; the printers reach it only when chunkSide is not 0.
  const char *compression = nullptr;
  std::vector<Level> levels;
};

// A file name as a JSON string: quotes, backslashes and control bytes
// escaped, other bytes as they are.
std::string jsonString(const char *s) {
  std::string out = "\"";
  // Read as unsigned bytes: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
  // pass the < 0x20 test and be escaped wrongly.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

// The first bytes of each format the library reads.
const unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const unsigned char kKroMagic[8] = {0x8B, 'K', 'R', 'O', '\r', '\n', 0x1A, '\n'};
const unsigned char kKro2Magic[8] = {0x8B, 'K', 'R', '2', '\r', '\n', 0x1A, '\n'};

// Reads the file's description; false, with *why set, when it cannot.
bool describe(const char *path, Info *info, const char **why) {
  FILE *in = fopen(path, "rb");
  if (!in) {
    *why = "cannot be opened";
    return false;
  }
  unsigned char magic[8] = {0};
  // The count is kept because a file shorter than eight bytes must match no format; each
  // comparison below asks for a full read first.
  const size_t got = fread(magic, 1, sizeof magic, in);
  // The PNG and KRO decoders take this same stream and need it from its first byte.
  rewind(in);
  if (got == sizeof magic && memcmp(magic, kKro2Magic, 8) == 0) {
    // KRO2 files are opened again by path, so this stream has done its work.
    fclose(in);
    kroKro2Ptr f = kroKro2Open(path);
    if (!f) {
      *why = kroLastError() == KRO_E_CORRUPT ? "damaged KRO2 file" : kroErrorText(kroLastError());
      return false;
    }
    info->format = "KRO2";
    // The colour kind is asked for at level 0 only, while chunkSide is written at each level and
    // keeps the last one's value.
    for (int l = 0; l < kroKro2Levels(f); l++) {
      Level lv;
      kroKro2LevelInfo(f, l, &lv.sx, &lv.sy, l == 0 ? &info->trueColor : nullptr, &info->chunkSide);
      info->levels.push_back(lv);
    }
    // Relies on an opened file having at least one level.
    info->sx = info->levels[0].sx;
    info->sy = info->levels[0].sy;
    info->compression = kroKro2LevelFormat(f, 0) == KRO2_FMT_COMPRESSED ? "zstd" : "none";
    if (!info->trueColor) {
      // The palette comes with any region of level 0.
      kroImagePtr corner = kroKro2Read(f, 0, 0, 0, 1, 1);
      // A corner that cannot be read gives 0 colours; the description still succeeds with the
      // rest.
      info->colors = corner ? corner->colorsTotal : 0;
      kroImageDestroy(corner);
    }
    kroKro2Close(f);
    return true;
  }
  kroImagePtr im = nullptr;
  if (got == sizeof magic && memcmp(magic, kPngMagic, 8) == 0) {
    info->format = "PNG";
    im = kroImageCreateFromPng(in);
  } else if (got == sizeof magic && memcmp(magic, kKroMagic, 8) == 0) {
    info->format = "KRO";
    im = kroImageCreateFromKro(in);
  } else {
    fclose(in);
    *why = "not a PNG, KRO or KRO2 file";
    return false;
  }
  fclose(in);
  // Its report comes from the header: the pixels are checked first.
  if (im && !kroImageCheck(im)) {
    // Released and set to null, so that damaged pixels and a file the decoder refused leave
    // through the same failure below.
    kroImageDestroy(im);
    im = nullptr;
  }
  if (!im) {
    *why = strcmp(info->format, "PNG") == 0 ? "damaged PNG file" : "damaged KRO file";
    return false;
  }
  info->sx = im->sx;
  info->sy = im->sy;
  info->trueColor = im->trueColor;
  info->colors = im->colorsTotal;
  kroImageDestroy(im);
  return true;
}

void printText(const char *path, const Info &info) {
  printf("%s: %s, %d x %d, ", path, info.format, info.sx, info.sy);
  if (info.trueColor)
    printf("truecolour\n");
  else
    printf("palette of %d colours\n", info.colors);
  // Formats without chunks end here, before compression and levels, which they leave unset.
  if (!info.chunkSide) return;
  printf("chunks: %d x %d pixels, compression: %s\n", info.chunkSide, info.chunkSide, info.compression);
  if (info.levels.size() == 1) {
    printf("levels: 1 (the picture only)\n");
    return;
  }
  printf("levels: %zu (", info.levels.size());
  // The separator goes before each level but the first: sizes 800x600 and 400x300 print as
  // "levels: 2 (800x600, 400x300)".
  for (size_t l = 0; l < info.levels.size(); l++)
    printf("%s%dx%d", l ? ", " : "", info.levels[l].sx, info.levels[l].sy);
  printf(")\n");
}

void printJson(const char *path, const Info &info) {
  // The file name has no quotes in the format string because jsonString() adds them; the other
  // strings are plain literals that need no escaping.
  printf("{\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, \"kind\": \"%s\"",
         jsonString(path).c_str(), info.format, info.sx, info.sy, info.trueColor ? "truecolour" : "palette");
  // Keys that do not apply are left out, not written as null or 0: "colors" for truecolour, the
  // chunk keys for PNG and KRO.
  if (!info.trueColor) printf(", \"colors\": %d", info.colors);
  if (info.chunkSide) {
    printf(", \"chunkSide\": %d, \"compression\": \"%s\", \"levels\": [", info.chunkSide, info.compression);
    for (size_t l = 0; l < info.levels.size(); l++)
      printf("%s{\"width\": %d, \"height\": %d}", l ? ", " : "", info.levels[l].sx, info.levels[l].sy);
    printf("]");
  }
  printf("}\n");
}

}  // namespace

int infoCommand(int argc, char **argv) {
  const char *usage = "Usage: kro info FILE [--json]\n";
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("%s", usage);
    printf("Tells the size and kind of a PNG, KRO or KRO2 file, and of a KRO2 file also\n"
           "its chunk side, compression and levels; --json prints one JSON object.\n");
    return kStatusOk;
  }
  const char *path = nullptr;
  bool json = false;
  // The name and --json may come in either order. A second --json, a second name or any other word
  // starting with '-' is bad use, so --help works only as the sole argument.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0 && !json) {
      json = true;
    } else if (argv[i][0] == '-' || path) {
      fprintf(stderr, "%s", usage);
      return kStatusUsage;
    } else {
      path = argv[i];
    }
  }
  if (!path) {
    fprintf(stderr, "%s", usage);
    return kStatusUsage;
  }
  Info info;
  const char *why = nullptr;
  if (!describe(path, &info, &why)) {
    fprintf(stderr, "kro info: %s: %s\n", path, why);
    return kStatusFailed;
  }
  if (json)
    printJson(path, info);
  else
    printText(path, info);
  return kStatusOk;
}
