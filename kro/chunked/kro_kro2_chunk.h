// KRO2 written a chunk at a time by a caller that encodes the chunks
// elsewhere (the Python module's Dask writer: workers encode blocks, one
// process writes the file): the chunk encoding of kroImageKro2 and the
// bytes that precede the chunks, version 2 with the picture alone (one
// level) and no chunk summaries. Not part of kro.h.
#ifndef KRO_KRO2_CHUNK_H
#define KRO_KRO2_CHUNK_H

#include "kro_internal.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kro::detail {

// The chunk side kroImageKro2 writes for a w x h picture asked for with
// side `requested` (clamped, then doubled until the chunks fit the cap).
uint32_t kro2ChunkSide(uint32_t width, uint32_t height, int requested);

// Encodes chunks exactly as kroImageKro2 does; one coder per thread.
class Kro2ChunkCoder {
 public:
  explicit Kro2ChunkCoder(bool compressed);
  ~Kro2ChunkCoder();
  Kro2ChunkCoder(const Kro2ChunkCoder &) = delete;
  Kro2ChunkCoder &operator=(const Kro2ChunkCoder &) = delete;
  // Appends the chunk of `im` (in memory) at (x0, y0), cw x ch, to *out
  // and returns its length; 0 when zstd fails. May throw std::bad_alloc.
  size_t encode(kroImagePtr im, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch,
                std::vector<unsigned char> *out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What a file's chunks follow: header, palette and the index of chunks of
// `lengths` bytes (one per chunk, in chunk order), laid out from the
// picture `desc` (its sx and sy the whole picture's size; its palette,
// transparent and interlace; no pixels needed) with chunk side cs. Empty
// when the picture or the count of lengths does not fit the format.
std::vector<unsigned char> kro2Head(const kroImageStruct &desc, uint32_t cs, bool compressed,
                                    const std::vector<uint32_t> &lengths);

}  // namespace kro::detail

#endif  // KRO_KRO2_CHUNK_H
