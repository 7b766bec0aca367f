/* kro: a small image library for palette and truecolour images: PNG, JPEG,
 * GIF and the library's own KRO and KRO2 formats (see docs/formats.md),
 * TrueType text, palette transfer and image comparison. */
#ifndef KRO_H
#define KRO_H

#include <stdio.h>

#if defined(_WIN32)
#  if defined(KRO_BUILDING)
#    define KRO_API __declspec(dllexport)
#  else
#    define KRO_API
#  endif
#else
#  define KRO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: every operation runs on the calling thread alone unless the
 * environment variable KRO_THREADS is set to a number N above 1 (values
 * below 1 or unparsable mean 1; N is capped at the CPUs the process may
 * use). Then the KRO2 decoders and encoder work on N chunks at a time, and
 * the PNG encoder compresses bands of rows N at a time, inside the one
 * call, which returns when they are done (the worker threads then wait,
 * idle, for the next call that wants them). Output is the same for
 * every run with the same N, and the same for every N (KRO2 and PNG files
 * are the same bytes whatever N). The setting is read at each call;
 * kroSetThreads (below) overrides it. When it first starts its workers, the library raises glibc's mmap and
 * trim thresholds for the process (mallopt: 32 and 64 MiB), so that their
 * buffers are reused between calls rather than mapped and unmapped. */

/* Memory: the environment variable KRO_MAX_MEMORY caps the bytes that the
 * library's large allocations hold at once in the process (images and the
 * codecs' buffers: the GIF decoder's frame, libpng's rows, the
 * PNG encoder's filtered rows and stream, KRO2 chunks, index and
 * compressed data; bookkeeping of a few MiB at most stays outside it). A
 * whole number of bytes, optionally followed, with or without a blank, by
 * K, M, G or T alone or with iB (powers of 1024), or with B (powers of
 * 1000), in any case, as in KRO_MAX_MEMORY=256MiB, 64m or "64 MB"; B alone
 * or nothing means bytes. A size too large for 64 bits means no ceiling.
 * Unset or empty means no ceiling; any other value is a ceiling of 0, so a
 * mistyped limit refuses work rather than lifting it. Past the ceiling a
 * decoder returns NULL, an encoder fails as on a write error and
 * kroImageCreate returns NULL, as for any other refusal, with kroLastError()
 * KRO_E_LIMIT. The setting is read at each call; kroSetMaxMemory (below)
 * overrides it. */

/* Progress: a long operation (decoding or encoding a KRO2 image, which
 * goes by chunks; decoding or encoding a PNG image, which goes by rows)
 * reports how far it has got to the function installed by kroSetProgress,
 * if any: `what` names the work ("KRO2 chunks read", "PNG rows written",
 * ...), `done` of `total` units are finished. Each operation ends with one
 * call with done equal to total, whether it succeeded or failed, so that a
 * reporter can clear its display before the caller prints anything. Calls
 * are never made two at a time, but with KRO_THREADS above 1 they may come
 * from the library's worker threads. The library never prints; drawing is
 * the caller's. One function for the process; NULL removes it. The
 * programs of this suite draw a line on a terminal with it, which the
 * environment variable KRO_PROGRESS=0 turns off. */
typedef void (*kroProgressFn)(void *user, const char *what, long long done, long long total);
KRO_API void kroSetProgress(kroProgressFn fn, void *user);

/* Errors: every call that can fail records why, for the calling thread,
 * and kroLastError() gives that code until the thread's next call into the
 * library that can fail (a successful one sets KRO_OK; kroImageDestroy,
 * the kroSet... calls, kroOutputFile, kroOutputDiscard and the two below
 * leave it as it was). Decoders still return NULL and encoders still
 * return nothing. After an encoder, kroLastError() is KRO_OK exactly when
 * the whole image was handed to the stream and the stream shows no error;
 * on a failure the encoder also sets the stream's error flag, so ferror()
 * tells any caller that only holds the stream, and kroOutputClose() of an
 * output returns -1. Bytes already written stay written (a pipe may have
 * taken part of the image): a caller writing to a stream it cannot take
 * back reports the failure itself. A flush or close error after the
 * encoder shows in fflush()/fclose() as usual.
 * kroImageStringFT returns its own error text and sets the code too:
 * KRO_E_ARGUMENT for a font not found or a value out of range,
 * KRO_E_CORRUPT for a font it cannot read, KRO_E_LIMIT for text too long.
 * KRO_E_CHANGED is for a streamed image (see KRO_MAX_PIXELS) whose file no
 * longer reads as it did at the decoding call. */
#define KRO_OK 0
#define KRO_E_CORRUPT 1  /* not in the format, truncated or damaged */
#define KRO_E_LIMIT 2    /* past a documented limit (a size, KRO_MAX_MEMORY) */
#define KRO_E_NOMEM 3    /* the system gave no memory */
#define KRO_E_IO 4       /* a read or write of a file or stream failed */
#define KRO_E_CHANGED 5  /* the input file changed while it was being read */
#define KRO_E_ARGUMENT 6 /* a bad argument (NULL, out of range) */
KRO_API int kroLastError(void);
/* A short reason for a code, in English ("corrupt input", ...); never NULL. */
KRO_API const char *kroErrorText(int code);

/* Settings from code, for a program that must not setenv (a server, a
 * Python module): the environment's KRO_THREADS and KRO_MAX_MEMORY (above)
 * are the defaults; once a program calls these, its value holds for the
 * whole process instead, read at each call as the environment is. n is
 * capped as KRO_THREADS is; 0 means one thread (the calling one). bytes 0
 * means no memory at all, KRO_MEMORY_UNLIMITED no ceiling. A negative n or
 * KRO_MEMORY_DEFAULT goes back to the environment. Safe to call from any
 * thread; a call already running keeps the value it started with where it
 * read it. */
#define KRO_MEMORY_UNLIMITED ((unsigned long long)-1)
#define KRO_MEMORY_DEFAULT ((unsigned long long)-2)
KRO_API void kroSetThreads(int n);
KRO_API void kroSetMaxMemory(unsigned long long bytes);

/* Largest width or height of any image, and largest pixel count of one
 * image held whole in memory (sx * sy). 2^28 pixels is a 16384x16384
 * picture, 1 GiB as truecolour; decoders refuse anything larger before
 * allocating, except where they stream.
 *
 * Streaming: the PNG (not interlaced), KRO and KRO2 decoders given a
 * regular file read its header (and a KRO2 index) and return a record
 * whose pixels stay in the file (pixels and tpixels are NULL); sizes then
 * go up to KRO_MAX_DIM a side. kroImagePng and kroImageKro2 read, check
 * and encode them band by band in one pass, and kroImagePaletteCopy maps
 * them as they are read, so conversions between these formats read their
 * input once and never hold the picture. Damage in the pixels is found
 * by that pass (the encoder fails its stream) or by kroImageCheck, which
 * a caller whose run failed asks whose fault it was, and which a caller
 * that only reports on a file calls before trusting it.
 * kroImageLoad, kroImageGetPixel, kroImageSetPixel, kroImageCompare,
 * kroImageColorTransparent and kroImageKro load the pixels whole first,
 * within KRO_MAX_PIXELS and KRO_MAX_MEMORY. Past them (or when the file
 * was changed since) a pixel reads as 0; a change of pixels that could
 * not be made (kroImageSetPixel, kroImageColorTransparent) makes every
 * later encoding of the image fail, so no file is written without it.
 * kroImageJpeg and kroImageStringFT refuse a streamed image until one of
 * those has loaded it.
 * Pipes and other streams decode whole, and so does a PNG file the row
 * reader refuses, so that a file gets the verdict a pipe gets. Details in
 * docs/formats.md. */
#define KRO_MAX_DIM 1048576
#define KRO_MAX_PIXELS (1 << 28)

/* Palette alpha and packed-colour alpha run from 0 (opaque) to 127. */
#define KRO_ALPHA_OPAQUE 0
#define KRO_ALPHA_TRANSPARENT 127
#define KRO_MAX_COLORS 256

/* Packed colour: alpha bits 24-30, red 16-23, green 8-15, blue 0-7. */
#define kroTrueColorAlpha(r, g, b, a) \
  ((int)(((unsigned)(a) << 24) + ((unsigned)(r) << 16) + ((unsigned)(g) << 8) + (unsigned)(b)))
#define kroTrueColorGetAlpha(c) (((c) >> 24) & 0x7F)
#define kroTrueColorGetRed(c) (((c) >> 16) & 0xFF)
#define kroTrueColorGetGreen(c) (((c) >> 8) & 0xFF)
#define kroTrueColorGetBlue(c) ((c) & 0xFF)

/* A decoded image. The fields up to `interlace` are public and read by
 * callers; change settings only through the kroImage... operations. */
typedef struct kroImageStruct {
  int sx;         /* width in pixels, 1 .. KRO_MAX_DIM */
  int sy;         /* height in pixels, 1 .. KRO_MAX_DIM */
  int trueColor;  /* non-zero: pixels are packed colours, else palette indexes */
  int colorsTotal;                /* palette entries in use (0 for truecolour) */
  int red[KRO_MAX_COLORS];        /* palette, 0 .. 255 */
  int green[KRO_MAX_COLORS];
  int blue[KRO_MAX_COLORS];
  int alpha[KRO_MAX_COLORS];      /* 0 opaque .. 127 transparent */
  int transparent;  /* palette index of the transparent colour, -1 none */
  int interlace;    /* non-zero: written interlaced */

  /* internal: row-major pixel storage, exactly one of them is set */
  unsigned char *pixels;  /* palette images: sx * sy indexes */
  int *tpixels;           /* truecolour images: sx * sy packed colours */
  /* internal: what a decoder keeps for the matching encoder (a PNG's
   * ancillary chunks and bit depth); owned by the image, NULL when none */
  void *extra;
} kroImageStruct;

typedef kroImageStruct *kroImagePtr;

/* Creation and release. Each returns a new image owned by the caller, or
 * NULL (a size outside the limits above, out of memory). Palette images start with no colours and
 * every pixel 0; truecolour images start opaque black. */
KRO_API kroImagePtr kroImageCreate(int sx, int sy);
KRO_API kroImagePtr kroImageCreateTrueColor(int sx, int sy);
/* Frees the image; NULL is accepted. */
KRO_API void kroImageDestroy(kroImagePtr im);

/* Decoders read from the stream's current position and never close it.
 * Each returns a new image, or NULL on any failure: wrong format,
 * truncated or corrupt data, a size over the limits above, out of memory. */
KRO_API kroImagePtr kroImageCreateFromPng(FILE *in);
KRO_API kroImagePtr kroImageCreateFromKro(FILE *in);
KRO_API kroImagePtr kroImageCreateFromKro2(FILE *in);
/* JPEG: always an opaque truecolour image. Baseline, progressive and
 * arithmetic-coded 8-bit files; greyscale, YCbCr, RGB, CMYK and YCCK in the
 * colour space libjpeg reports, CMYK samples read as Adobe writes them
 * (inverted) whether or not the Adobe marker survived, as Pillow and
 * ImageMagick read them. A stream is accepted when every
 * scanline comes from its data: extraneous bytes before a marker, a missing
 * EOI after the last scan, unknown or damaged APPn markers and anything
 * after EOI pass. NULL when data was made up or is missing: scan data that
 * ends early (libjpeg would fill the rest with grey), corrupt entropy data
 * that libjpeg reports inside a scan (bad codes, every Huffman code checked
 * however the input is buffered; missing restart markers), a component
 * whose DC no scan carries, an arithmetic-coded stream without EOI. What
 * cannot be told passes: a progressive stream that stops after a whole scan
 * is read at the precision its scans give, with or without EOI (scans lost
 * at its end look like scans never written); an arithmetic-coded scan cut
 * short and followed by a marker decodes its rest from zeros, as its
 * decoder must for the zero bytes every encoder leaves out at a scan's end
 * (only restart markers, where the file has them, show such a cut). Also
 * NULL for 12-bit files and files of more than 500 scans or of more than
 * 2^33 pixels over all scans (32 scans of a 16384x16384 image). These
 * refusals, and Huffman data too short for its blocks (one bit each at
 * least), are made before anything is allocated for the image, from the
 * file, or from a pipe read into memory (at most 64 MiB before the frame
 * and 8 bytes per sample); what decodes costs its image and libjpeg's
 * buffers (a few MiB, and the coefficient buffer below). Past
 * KRO_MAX_MEMORY, which counts the image and libjpeg's coefficient buffer
 * of a multi-scan file (2 bytes per sample), NULL before a scan is read.
 * APP1 (Exif, XMP), APP2 (ICC) and COM markers before the first scan, up to
 * 32 MiB in all, and the JFIF density are kept with the image for
 * kroImageJpeg; markers past the bound are left out, and an ICC profile
 * of which the bound leaves out a piece is left out whole. */
KRO_API kroImagePtr kroImageCreateFromJpeg(FILE *in);
/* GIF (87a or 89a): the first image of the file as a palette image the
 * size of the logical screen; later frames are never read. The frame sits
 * at its offset on the screen, the rest filled with the background index
 * (0 when the frame's colour table has no such entry); a frame reaching
 * past the screen is clipped to it. The palette is the frame's colour
 * table (local, else global); pixel indexes past it are counted in
 * colorsTotal as opaque black entries. The transparent index of the
 * graphic control extension before the image becomes `transparent`, with
 * that entry's alpha 127; `interlace` is the frame's flag. A file with no
 * colour table at all gets a grey ramp of 2^n entries, n its LZW code
 * size, from black to white (entry i is i * 255 / (2^n - 1): 8-bit codes
 * give grey i), and background index 0. Also NULL for a file with no
 * image, a frame over KRO_MAX_PIXELS, or a screen of more than 2^24 pixels
 * (4096x4096) of which the frame covers less than half: what lies around
 * the frame is background no data paid for. */
KRO_API kroImagePtr kroImageCreateFromGif(FILE *in);
/* The rectangle with top-left (x, y) and size w x h of a KRO2 image,
 * reading only the chunks it meets. The rectangle is clipped to the image;
 * NULL when w or h is below 1 or nothing of it lies inside the image. */
KRO_API kroImagePtr kroImageCreateFromKro2Part(FILE *in, int x, int y, int w, int h);

/* Encoders write the whole image to the stream and never close it. They
 * return nothing: a failure (a write error, an image they cannot write, a
 * refused allocation) shows in kroLastError(), in ferror() of the stream
 * and in kroOutputClose() when the stream came from kroOutputOpen(). */
/* PNG: the smallest colour type that holds every pixel exactly, 8 bits
 * per sample, palette images 1, 2, 4 or 8 bits per index. An image read
 * from a PNG file keeps what a rewrite should not change. While its pixels
 * are the ones the decoder produced (kroImageInterlace and
 * kroImageColorTransparent aside), a grey or colour file is written with
 * its own colour type, bit depth and samples, so 16-bit samples, 1-, 2- and
 * 4-bit grey and 8-bit alpha come back exact, and with its own tRNS colour
 * unless kroImageColorTransparent named another that some pixel shows. For
 * this the decoder keeps the compressed image data of such a file (one
 * whose samples the 8-bit, 7-bit-alpha image cannot hold) with the image,
 * the file's IDAT bytes (room for the rest of the file is taken at once),
 * counted against KRO_MAX_MEMORY; the writer checks a fingerprint of the
 * pixels and decodes the data again, holding the file's samples (width x
 * height x bytes per pixel) for the write. A changed image is written from
 * its pixels as above. When the memory
 * ceiling refused the data, writing the unchanged image fails (KRO_E_LIMIT,
 * the stream is marked) rather than lose samples. A palette file keeps its bit depth
 * while its entries fit it, and each entry's 8-bit tRNS alpha while the
 * entry's alpha is the one read; a colour file stays colour even when every
 * pixel is grey, and an RGB file keeps its suggested palette. The ancillary
 * chunks whose meaning survives a rewrite are written back where they stood
 * (before PLTE, before IDAT, after IDAT; moved where PNG requires them):
 * gAMA, cHRM, sRGB, iCCP, pHYs, bKGD, sBIT, hIST, oFFs, sCAL, pCAL, sPLT,
 * eXIf, tIME, tEXt, zTXt, iTXt, and unknown chunks named safe to copy;
 * unknown chunks not safe to copy are dropped, as PNG asks of an editor. An
 * iCCP profile is left out when the pixels no longer fit its grey or colour
 * space, and sBIT, bKGD and hIST when the colour type, depth or palette
 * they describe changed. A truecolour image whose only non-opaque pixels
 * are fully transparent ones of a single colour no opaque pixel has is
 * written opaque with that tRNS colour. */
KRO_API void kroImagePng(kroImagePtr im, FILE *out);
KRO_API void kroImageKro(kroImagePtr im, FILE *out);
/* quality 0 .. 100 (values outside are clamped); below 0 means 75. From
 * 90 up the colour is not subsampled (4:4:4), so thin coloured lines stay
 * sharp; below, 4:2:0. Alpha is dropped; a palette image is written through
 * its palette. Baseline, standard Huffman tables. An image decoded from
 * JPEG gets its APP1, APP2 and COM markers back unchanged, in their order,
 * after the JFIF marker, which carries the file's density. */
KRO_API void kroImageJpeg(kroImagePtr im, FILE *out, int quality);
/* chunkSize is the side of the square chunks: below 1 means
 * KRO2_DEFAULT_CHUNK, above KRO2_MAX_CHUNK means KRO2_MAX_CHUNK. fmt 1
 * writes raw chunks, any other value compressed ones. */
#define KRO2_DEFAULT_CHUNK 64
#define KRO2_MAX_CHUNK 1024
#define KRO2_FMT_RAW 1
#define KRO2_FMT_COMPRESSED 2
KRO_API void kroImageKro2(kroImagePtr im, FILE *out, int chunkSize, int fmt);

/* Settings and pixels. */
/* Non-zero: kroImagePng writes the image interlaced (Adam7); 0 plain. */
KRO_API void kroImageInterlace(kroImagePtr im, int interlace);
/* Sets `transparent`. Values below -1 are ignored.
 * Palette images: `color` is an index below colorsTotal, or -1 for none;
 * any other value (at or past colorsTotal, above 255) is ignored.
 * `transparent` becomes `color` and that entry's alpha fully transparent
 * (127), as kroImagePng writes it; the entry that was `transparent` before
 * becomes opaque; every other entry keeps its alpha. A PNG reader of the
 * file written then names the first fully transparent entry, which may be
 * an earlier one.
 * Truecolour images: every pixel whose red, green and blue equal those of
 * `color` becomes fully transparent (PNG's tRNS colour); `transparent`
 * stays -1, as a PNG reader gives it, and -1 changes nothing. An image
 * read from a PNG file still writes the file's own samples (see
 * kroImagePng): the colour becomes its tRNS colour at its depth (16 bits:
 * the 8-bit value times 257) when some pixel showed it, or, in a file with
 * alpha samples, those pixels' alpha samples become 0. */
KRO_API void kroImageColorTransparent(kroImagePtr im, int color);
/* Brings the pixels of a streamed image (see KRO_MAX_PIXELS) into memory.
 * Returns 1 when the image's pixels are in memory, 0 when they cannot be
 * (past the whole-image limits, KRO_MAX_MEMORY, the file changed since
 * the decoding call) or im is NULL. */
KRO_API int kroImageLoad(kroImagePtr im);
/* The verdict on the file a streamed image (see KRO_MAX_PIXELS) is read
 * from, for a caller whose run failed and must say whose fault it was:
 * checks what no encoder's pass read of it yet (every remaining KRO2 chunk
 * of the region, PNG row with the chunks after the rows, KRO pixel), from
 * where the pass stopped, and compares the file with what it was when it
 * was opened. Returns 1 when the whole file is sound (so the failure was
 * not the input's), 0 when it is not or cannot be read to its end, with
 * kroLastError() saying why (KRO_E_CORRUPT, KRO_E_CHANGED, KRO_E_IO,
 * KRO_E_LIMIT, KRO_E_NOMEM). An image in memory was checked whole when
 * it was decoded: 1. A palette image read from a PNG file learns the
 * largest index its rows use: colorsTotal grows to cover it. */
KRO_API int kroImageCheck(kroImagePtr im);
/* Packed colour of a truecolour pixel, palette index of a palette pixel;
 * 0 outside the image. */
KRO_API int kroImageGetPixel(kroImagePtr im, int x, int y);
/* Sets a pixel (packed colour or palette index); ignored outside the image. */
KRO_API void kroImageSetPixel(kroImagePtr im, int x, int y, int color);
/* Appends a palette entry; returns its index, or -1 when the palette is full
 * or the image is truecolour. */
KRO_API int kroImageColorAllocateAlpha(kroImagePtr im, int r, int g, int b, int a);

/* Gives dst the palette of src (colorsTotal, red, green, blue, alpha) and
 * maps each pixel of dst to the entry of the new palette closest to the
 * colour it showed before, so every pixel indexes an entry in use; the
 * entries past the new colorsTotal are reset to opaque black. A fully
 * transparent pixel maps to a fully transparent entry, and a visible one
 * to a visible entry, whenever src has an entry of that kind; the
 * `transparent` entry of either image shows fully transparent whatever its
 * alpha, as kroImagePng writes it. Within that kind, closest: least
 * 127^2 (dr^2 + dg^2 + db^2) + 255^2 da^2, alpha weighed as a colour
 * channel; a tie goes to the lowest index. A pixel index at or past dst's
 * old colorsTotal counts as opaque black. dst's transparent becomes src's
 * (-1 when src's marks no entry in use). dst is left unchanged when either
 * image is truecolour, src has no entries, or either is NULL; dst and src
 * may be one image. Counts and values outside their ranges are clamped on
 * reading. */
KRO_API void kroImagePaletteCopy(kroImagePtr dst, kroImagePtr src);

/* Comparison mask of kroImageCompare; 0 means no difference (each bit in
 * full in docs/comparison.md). Pixels compare by the colour they show,
 * alpha included, never by index: a palette pixel shows its entry (the
 * `transparent` entry fully transparent, an index at or past colorsTotal
 * opaque black), and all fully transparent pixels show the same. Only the
 * common top-left area of two sizes is compared. Truecolour images have
 * 0 palette entries. */
#define KRO_CMP_IMAGE 0x01      /* the two would not look the same: sizes or a pixel differ */
#define KRO_CMP_NUM_COLORS 0x02 /* palette entry counts differ */
#define KRO_CMP_COLOR 0x04      /* some pixel shows a different colour */
#define KRO_CMP_SIZE_X 0x08     /* widths differ */
#define KRO_CMP_SIZE_Y 0x10     /* heights differ */
/* Settings that change no pixel's look; alone they are a warning.
 * KRO_CMP_TRANSPARENT: one has a transparent setting and the other none,
 * or two truecolour images name different transparent colours. */
#define KRO_CMP_TRANSPARENT 0x20
#define KRO_CMP_INTERLACE 0x40   /* interlace flags differ */
#define KRO_CMP_TRUECOLOR 0x80   /* one is truecolour, the other palette */
/* Never reads outside either image; KRO_CMP_IMAGE alone when either is
 * NULL or has no pixels. */
KRO_API int kroImageCompare(kroImagePtr im1, kroImagePtr im2);

/* Draws `text` in a TrueType font at (x, y), the baseline's left end, in the
 * packed colour `color`; with a NULL image only measures. `bounds`, when
 * not NULL, receives the text box: lower left, lower right, upper right,
 * upper left, each x then y. Returns NULL on success, else a short error
 * text owned by the library.
 *
 * Font: a name holding a slash is a file path. A bare name N is looked up
 * in each directory of the colon-separated KROFONTPATH, then in
 * /usr/share/fonts/truetype, as the file N when N ends in .ttf, .otf or
 * .ttc, else N.ttf, N.otf or N.ttc; then through fontconfig, whose sorted
 * candidates for the family N are taken only when their family is one N
 * stands for: N itself, the families fontconfig's metric alias rules lead
 * to from N, and each family fontconfig's configuration binds "same" to
 * one of those ("times" finds Nimbus Roman, Liberation Serif or Tinos,
 * "arial" Liberation Sans or Nimbus Sans). Family names compare without
 * case or blanks ("DejaVuSans" is DejaVu Sans). The generic families
 * serif, sans, sans-serif and monospace take fontconfig's first answer.
 * Any other name gives an error, never a look-alike. Fonts, rendered
 * glyphs and fontconfig's answers are cached for the process.
 *
 * Text: UTF-8; a byte that does not start a valid UTF-8 sequence stands for
 * itself (Latin-1). Kerning from the font's kern table. `points` at 96 dpi
 * (12 points are 16 pixels), above 0 and at most 1000. `angle` in radians,
 * counter-clockwise about (x, y).
 *
 * Box: the ink, in whole pixels: with angle 0 the drawn pixels are the
 * columns bounds[0] .. bounds[2] - 1 and rows bounds[7] .. bounds[1] - 1,
 * exactly where the same call with an image draws them; turned text gets
 * that box turned. Text with no ink (empty, blanks) gives every corner (x, y).
 *
 * Drawing: anti-aliased, clipped to the image. On a truecolour image each
 * pixel gets `color` blended in by the glyph's coverage times its opacity
 * (alpha 0 opaque .. 127 invisible: alpha 64 black over white gives grey
 * 129); an opaque pixel stays opaque, a translucent one is composited
 * "over". On a palette image `color` is a palette index (0 .. 255, else an
 * error): pixels at least half covered take it, without anti-aliasing.
 *
 * Work: bounded by what the text can draw. A glyph of zero advance (a
 * combining mark) stacks on the glyph before it; after 8 of them in a row
 * the rest of the run is dropped, as text shapers do, and neither drawn
 * nor measured. A glyph is rasterised only where it lands on the image,
 * so a huge glyph of which a sliver shows costs the sliver.
 *
 * Errors: "font not found: N" (N the font asked for, cut after 200 bytes,
 * a byte outside printable ASCII shown as '?'; "font not found" for a NULL
 * or empty name; valid until the calling thread's next call), "cannot
 * read the font file" (also not a font, a size the font cannot give),
 * "point size out of range", "angle is not a number", "text too long"
 * (over 64 KiB), "colour is not a palette index", "out of memory". */
KRO_API const char *kroImageStringFT(kroImagePtr im, int *bounds, int color, const char *font,
                                     double points, double angle, int x, int y, const char *text);

/* A KRO2 file opened once and read many times: its header and level
 * table are read at open, each region read reads (pread) only the index
 * entries and chunks it meets (O(region), whatever the file's size). A
 * handle may be read from several threads at once; the file stays open
 * until kroKro2Close. Level 0 is the picture; level l (1 .. levels-1) is
 * it reduced l times by half (sides rounded up, an area average weighted
 * by alpha, always truecolour), as `kro levels` writes them
 * (docs/formats.md). Files of either version are read; one without levels
 * has one. NULL / 0 on failure, with kroLastError() telling why:
 * kroKro2Open gives KRO_E_IO when the file cannot be opened or read,
 * KRO_E_ARGUMENT for a NULL path or one that is not a regular file,
 * KRO_E_CORRUPT for a header, palette or level table out of the format. */
typedef struct kroKro2Struct *kroKro2Ptr;
KRO_API kroKro2Ptr kroKro2Open(const char *path);
/* Closes the file and frees the handle; NULL is accepted. No read may be
 * under way on it. */
KRO_API void kroKro2Close(kroKro2Ptr f);
/* Number of levels, 1 when the file holds only the picture; 0 for NULL. */
KRO_API int kroKro2Levels(kroKro2Ptr f);
/* Size, kind (trueColor non-zero) and chunk side of a level; 0 when the
 * level does not exist, else 1. Any pointer may be NULL. */
KRO_API int kroKro2LevelInfo(kroKro2Ptr f, int level, int *sx, int *sy, int *trueColor, int *chunkSize);
/* How a level's chunks are stored: KRO2_FMT_RAW or KRO2_FMT_COMPRESSED;
 * 0 when the level does not exist. */
KRO_API int kroKro2LevelFormat(kroKro2Ptr f, int level);
/* The rectangle (x, y, w, h) of a level as a new image in memory, owned by
 * the caller (kroImageDestroy), clipped to the level. Level 0 carries the
 * file's palette and settings; the other levels are truecolour with no
 * transparent colour. NULL with KRO_E_ARGUMENT for a level that does not
 * exist, w or h below 1 or a rectangle wholly outside the level;
 * KRO_E_LIMIT past KRO_MAX_PIXELS or KRO_MAX_MEMORY; KRO_E_CORRUPT for a
 * damaged index entry or chunk it meets; KRO_E_IO for a failed read. */
KRO_API kroImagePtr kroKro2Read(kroKro2Ptr f, int level, int x, int y, int w, int h);
/* Writes to `out` the file f holds with its levels built anew: level 0's
 * chunks as they are, then every level down to one chunk, each reduced
 * from the one above (2x2 area average, colours weighted by opacity so a
 * transparent pixel lends none, opacity averaged; an edge pixel of an odd
 * side averages the 1 or 2 pixels it covers; all fully transparent give
 * their plain average colour), stored as level 0 is (raw or compressed),
 * truecolour (a palette picture's levels too). A version 2 file (see
 * docs/formats.md). Memory: one chunk row of each level, whatever the
 * picture's height; a chunk row of level 0 (width x chunk side pixels)
 * must be within KRO_MAX_PIXELS (else KRO_E_LIMIT). Chunks of a row are
 * coded on KRO_THREADS threads, the bytes the same for any number. `out`
 * must seek (its level table is written last). 0 on success, else -1 with
 * kroLastError() telling why (and the stream marked failed). */
KRO_API int kroKro2WriteLevels(kroKro2Ptr f, FILE *out);
/* Rebuilds the levels of the KRO2 file at `path` in place, through
 * kroOutputOpen and kroOutputClose, so a failure leaves the file as it
 * was. 0 on success, else -1 with kroLastError() telling why. */
KRO_API int kroKro2AddLevels(const char *path);

/* Crash-safe output that replaces the file `path` names as "wb" would.
 * The name is resolved as fopen resolves it: symbolic links are followed,
 * a dangling one to the name it points at, and stay links; a loop of links,
 * a missing directory, a file "wb" could not open, or a link someone else
 * planted in a sticky world-writable directory (the kernel's
 * protected_symlinks rule, applied always) gives NULL. The whole
 * new content goes first to a temporary file created exclusively beside
 * that final path, or, when its directory takes no new file, in TMPDIR
 * (else /tmp). A pipe, a device or a name under /proc (/dev/stdout,
 * /proc/self/fd/N) is written directly instead. */
typedef struct kroOutputStruct *kroOutputPtr;
KRO_API kroOutputPtr kroOutputOpen(const char *path);
/* The stream to hand to an encoder; owned by the output. */
KRO_API FILE *kroOutputFile(kroOutputPtr out);
/* Flushes, closes and puts the content in place. It is renamed over the
 * final path when the name was free, or when the target is a regular file
 * with one link whose owner, group, mode (setuid and setgid included) and
 * extended attributes (ACLs included) the temporary file could be given,
 * and the rename succeeds; the temporary file is flushed to disk before the
 * rename and the directory after it. Otherwise (more links, another owner,
 * extended attributes, a bind mount, a refused rename, a temporary file
 * outside the directory) the content is copied into the target itself and
 * flushed to disk, the old content kept in a second temporary file until
 * then and put back if the copy fails (a target we may write but not read
 * is copied into as "wb" would, with nothing kept). Returns 0 on success; on any
 * failure (a write, flush or close error, a full disk, an encoder failure)
 * returns -1, removes the temporary files and leaves what stood at the path
 * untouched. Frees `out` either way.
 *
 * Signals: while a temporary file exists, SIGINT, SIGHUP, SIGTERM and
 * SIGPIPE (those still at their default action; a handler or an "ignore"
 * of the program's is left alone) remove it before their default action
 * ends the process, and one that comes during a copy in place waits until
 * the copy is done. The handlers are installed with the first temporary
 * file and restored when none is left; the library's worker threads block
 * these signals. Once the content is in place the job is done: from just
 * before the rename (or the copy), SIGINT, SIGHUP and SIGTERM (those at
 * their default action) are held in the calling thread, and when the close
 * succeeds they stay held past its return, so that one that comes then
 * does not end the run with the signal's status: a program that ends soon
 * after ends with its own. The thread's next kroOutputOpen or
 * kroOutputOpenTemp lets them through again (one that came meanwhile then
 * takes effect), as does unblocking them with pthread_sigmask. SIGKILL cannot be caught: it, a crash or a power cut can
 * leave a ".NAME.XXXXXX" file beside the target or in TMPDIR, and during a
 * copy in place that file holds the old content (the target may then be
 * damaged). */
KRO_API int kroOutputClose(kroOutputPtr out);
/* For a caller that must name the temporary file itself: the new content
 * goes to `tempPath`, created exclusively (a name already taken, a link
 * planted there included, is a failure), with the permission bits and,
 * where permitted, the owner of the file at `path`. kroOutputClose then
 * renames it over `path`, following a symbolic link there so the link stays
 * a link, flushing the file to disk before and the directory after. NULL
 * when tempPath cannot be created. */
KRO_API kroOutputPtr kroOutputOpenTemp(const char *path, const char *tempPath);
/* kroOutputClose of a kroOutputOpenTemp output returns -2 when everything
 * was written but the rename failed: the temporary file then stays where it
 * is, holding the new content, and errno tells why. */
#define KRO_OUTPUT_RENAME_FAILED (-2)
/* Gives up: closes and removes the temporary file. NULL is accepted. */
KRO_API void kroOutputDiscard(kroOutputPtr out);

#ifdef __cplusplus
}
#endif

#endif /* KRO_H */
