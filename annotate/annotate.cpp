// annotate: draws the text lines of a script read from standard input onto
// a JPEG image in a TrueType font and writes the result as a new JPEG.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kro.h"

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer with an optional sign after white space, as atoi and
// "%d" read one. A value past the range of a long is held at its end, and
// the long then keeps its low 32 bits: what the C library does on this
// platform, without the undefined overflow. False when no digit follows.
bool readNumber(const char **at, int32_t *out) {
  const char *p = *at;
  while (isSpace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint64_t magnitude = 0;
  bool saturated = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; *p >= '0' && *p <= '9'; p++) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (saturated) magnitude = limit;
  const uint64_t value = negative ? ~magnitude + 1 : magnitude;
  *out = static_cast<int32_t>(static_cast<uint32_t>(value));
  *at = p;
  return true;
}

// Up to `count` numbers as "%d %d ..." reads them; how many were read.
int readNumbers(const char *p, int32_t *values, int count) {
  int n = 0;
  while (n < count && readNumber(&p, &values[n])) n++;
  return n;
}

int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

int main(int argc, char **argv) {
  char font[1024] = "times";
  int32_t size = 12;
  enum { alignLeft, alignCenter, alignRight } align = alignLeft;
  int32_t x = 0, y = 0;
  int32_t color = 0;
  char s[1024];
  int32_t lines = 1;
  int bounds[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  if (argc != 3) {
    fprintf(stderr, "Usage: annotate imagein.jpg imageout.jpg\n\n");
    fprintf(stderr, "Standard input should consist of\n");
    fprintf(stderr, "lines in the following formats:\n");
    fprintf(stderr, "color r g b (0-255 each) [a (0-127, 0 is opaque)]\n");
    fprintf(stderr, "font fontname\n");
    fprintf(stderr, "size pointsize\n");
    fprintf(stderr, "align (left|right|center)\n");
    fprintf(stderr, "move x y\n");
    fprintf(stderr, "text actual-output-text\n\n");
    fprintf(stderr, "If the file 'paris.ttf' exists in /usr/share/fonts/truetype or in a\n");
    fprintf(stderr, "location specified in the KROFONTPATH environment variable, 'font paris' is\n");
    fprintf(stderr, "sufficient. You may also specify the full, rooted path of a font file.\n");
    exit(1);
  }
  const char *iin = argv[1];
  const char *iout = argv[2];

  FILE *in = fopen(iin, "rb");
  if (!in) {
    fprintf(stderr, "Couldn't open %s\n", iin);
    exit(2);
  }
  kroImagePtr im = kroImageCreateFromJpeg(in);
  fclose(in);
  if (!im) {
    fprintf(stderr, "%s did not load properly\n", iin);
    exit(3);
  }

  while (fgets(s, sizeof s, stdin)) {
    // The keyword, and the argument text after the one separator ending it.
    char *p = s;
    while (isSeparator(*p)) p++;
    if (*p) {
      char *keyword = p;
      while (*p && !isSeparator(*p)) p++;
      char *arg = p;
      if (*p) {
        *p = '\0';
        arg = p + 1;
      }
      // The word form: separators skipped, up to the next one.
      char *word = arg;
      while (isSeparator(*word)) word++;
      char *wordEnd = word;
      while (*wordEnd && !isSeparator(*wordEnd)) wordEnd++;
      const bool hasWord = wordEnd != word;
      // The rest-of-line form: line ends skipped, up to the next one.
      char *rest = arg;
      while (isLineEnd(*rest)) rest++;
      char *restEnd = rest;
      while (*restEnd && !isLineEnd(*restEnd)) restEnd++;
      const bool hasRest = restEnd != rest;

      bool badSyntax = false;
      if (!strcmp(keyword, "font")) {
        badSyntax = !hasWord;
        if (hasWord) {
          *wordEnd = '\0';
          strcpy(font, word);
        }
      } else if (!strcmp(keyword, "size")) {
        badSyntax = !hasWord;
        *wordEnd = '\0';
        const char *at = word;
        if (hasWord && !readNumber(&at, &size)) size = 0;
      } else if (!strcmp(keyword, "align")) {
        badSyntax = !hasWord;
        *wordEnd = '\0';
        if (hasWord && !strcmp(word, "left")) align = alignLeft;
        if (hasWord && !strcmp(word, "center")) align = alignCenter;
        if (hasWord && !strcmp(word, "right")) align = alignRight;
      } else if (!strcmp(keyword, "color")) {
        badSyntax = !hasRest;
        *restEnd = '\0';
        int32_t v[4] = {0, 0, 0, 0};
        if (hasRest && readNumbers(rest, v, 4) < 3) {
          fprintf(stderr, "Bad color at line %d\n", lines);
          exit(2);
        }
        // No range check: each value runs into its neighbours, modulo 2^32.
        if (hasRest)
          color = static_cast<int32_t>((static_cast<uint32_t>(v[3]) << 24) +
                                       (static_cast<uint32_t>(v[0]) << 16) +
                                       (static_cast<uint32_t>(v[1]) << 8) + static_cast<uint32_t>(v[2]));
      } else if (!strcmp(keyword, "move")) {
        badSyntax = !hasRest;
        *restEnd = '\0';
        int32_t v[2] = {0, 0};
        if (hasRest && readNumbers(rest, v, 2) != 2) {
          fprintf(stderr, "Missing coordinates at line %d\n", lines);
          exit(3);
        }
        if (hasRest) {
          x = v[0];
          y = v[1];
        }
      } else if (!strcmp(keyword, "text")) {
        // Measured at the pen, aligned against its x, drawn, and the pen
        // moved down by the measured height. Left-aligned text is drawn
        // where it is measured, so one call does both (and finds the font
        // once).
        *restEnd = '\0';
        const char *fontError;
        if (align == alignLeft) {
          fontError = kroImageStringFT(im, bounds, color, font, static_cast<double>(size), 0.0, x, y, rest);
        } else {
          kroImageStringFT(nullptr, bounds, color, font, static_cast<double>(size), 0.0, x, y, rest);
          const int32_t width = sub32(bounds[2], bounds[0]);
          const int32_t rx = align == alignCenter ? sub32(x, width / 2) : sub32(x, width);
          fontError = kroImageStringFT(im, nullptr, color, font, static_cast<double>(size), 0.0, rx, y, rest);
        }
        if (fontError) {
          fprintf(stderr, "font error at line %d: %s\n", lines, fontError);
          exit(7);
        }
        y = add32(y, sub32(bounds[1], bounds[7]));
      } else {
        badSyntax = true;
      }
      if (badSyntax) {
        fprintf(stderr, "Bad syntax, line %d\n", lines);
        exit(4);
      }
    }
    lines = add32(lines, 1);
  }
  // A read that failed (standard input a directory, an I/O error) is no
  // end of the script: what was drawn may be short of what it asked for.
  if (ferror(stdin)) {
    fprintf(stderr, "Cannot read the script at line %d\n", lines);
    exit(4);
  }

  // Written beside the target and put in place only when complete, so a
  // failed write leaves what stood there, the input itself included.
  kroOutputPtr out = kroOutputOpen(iout);
  if (!out) {
    fprintf(stderr, "Cannot create %s\n", iout);
    exit(5);
  }
  kroImageJpeg(im, kroOutputFile(out), 95);
  kroImageDestroy(im);
  if (kroOutputClose(out) != 0) {
    fprintf(stderr, "Cannot create %s\n", iout);
    exit(5);
  }
  return 0;
}
