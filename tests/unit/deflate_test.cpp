// Our LZ77 deflate coder on its own: every stream inflates (zlib, strict)
// to its input, pieces join, and what it is for, drawings, shrinks. And
// the ordered writing of coded pieces: in order, one at a time, whatever
// order they come in and from however many threads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kro_png_internal.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace png = kro::detail::png;

// n bytes as one piece, in rows `stride` apart of 3-byte pixels, from
// `prior` when given; the bound is checked, not trusted.
Bytes lzPiece(const Bytes &data, size_t stride = 300, const png::LzModel *prior = nullptr,
              png::LzModel *seen = nullptr) {
  size_t bound = 0;
  EXPECT_TRUE(png::deflateBound(data.size(), &bound));
  Bytes out(bound);
  unsigned char *end = png::lzDeflate(data.data(), data.size(), 0, stride, 3, prior, out.data(), seen);
  EXPECT_LE(static_cast<size_t>(end - out.data()), bound);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

// Inflates pieces followed by the final empty block; fails the test on
// any error or on bytes left over.
Bytes inflatePieces(const std::vector<Bytes> &pieces, size_t expect) {
  Bytes z;
  for (const Bytes &p : pieces) z.insert(z.end(), p.begin(), p.end());
  z.push_back(0x03);
  z.push_back(0x00);
  z_stream zs{};
  inflateInit2(&zs, -15);
  Bytes out(expect + 16);
  zs.next_in = z.data();
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the final block";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

Bytes noise(size_t n, uint32_t seed, unsigned mod = 256) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(i) ^ seed) % mod);
  return b;
}

// Rows of a drawing: flat runs, a stroke repeated down the rows, and words
// scattered at random places, the repeats the coder looks for.
Bytes drawing(size_t rows, size_t stride) {
  Bytes b(rows * stride, 0xF6);
  const Bytes word = noise(45, 7);
  for (size_t y = 0; y < rows; y++) {
    for (size_t x = 90; x < 120 && x < stride; x++) b[y * stride + x] = static_cast<unsigned char>(x * 5);
    const size_t at = kt::hash32(static_cast<uint32_t>(y)) % (stride > 60 ? stride - 50 : 1);
    if (y % 3 == 0)
      for (size_t k = 0; k < word.size() && at + k < stride; k++) b[y * stride + at + k] = word[k];
  }
  return b;
}

TEST(LzCoder, InflatesToItsInput) {
  std::vector<std::pair<std::string, Bytes>> cases;
  for (const size_t n : {0, 1, 2, 7, 8, 9, 20}) cases.push_back({"length " + std::to_string(n), noise(n, 1, 4)});
  cases.push_back({"one byte repeated", Bytes(100000, 7)});
  // Runs of exactly the longest match and one past it.
  Bytes runs;
  for (int k = 0; k < 40; k++) runs.insert(runs.end(), 258 + k % 2, static_cast<unsigned char>(k));
  cases.push_back({"runs", runs});
  cases.push_back({"noise", noise(300000, 2)});
  cases.push_back({"peaked noise", noise(400000, 3, 5)});
  cases.push_back({"drawing", drawing(400, 1200)});
  // Repeats exactly at the window's reach and one byte past it.
  Bytes far = noise(70000, 4);
  std::copy(far.begin(), far.begin() + 500, far.begin() + 32768);
  std::copy(far.begin() + 1000, far.begin() + 1500, far.begin() + 1000 + 32769);
  cases.push_back({"window edge", far});
  // More symbols than one block holds: the costs follow from block to block.
  cases.push_back({"many blocks", drawing(2000, 999)});
  // Noise long enough for the coder to step over bytes, then a drawing.
  Bytes noisy = noise(200000, 6);
  const Bytes after = drawing(100, 900);
  noisy.insert(noisy.end(), after.begin(), after.end());
  cases.push_back({"noise then a drawing", noisy});
  for (const auto &[name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(inflatePieces({lzPiece(data)}, data.size()), data);
  }
}

// A piece coded after the bytes before it reaches back into them: the
// stream holds them already.
TEST(LzCoder, HistoryIsReachedAndNotCoded) {
  const Bytes d = drawing(200, 600);
  const size_t half = d.size() / 2;
  size_t bound = 0;
  ASSERT_TRUE(png::deflateBound(d.size(), &bound));
  Bytes first(bound), second(bound), alone(bound);
  first.resize(static_cast<size_t>(png::lzDeflate(d.data(), half, 0, 600, 3, nullptr, first.data(), nullptr) -
                                   first.data()));
  second.resize(static_cast<size_t>(
      png::lzDeflate(d.data() + half, d.size() - half, half, 600, 3, nullptr, second.data(), nullptr) -
      second.data()));
  alone.resize(static_cast<size_t>(
      png::lzDeflate(d.data() + half, d.size() - half, 0, 600, 3, nullptr, alone.data(), nullptr) - alone.data()));
  EXPECT_EQ(inflatePieces({first, second}, d.size()), d);
  EXPECT_LT(second.size(), alone.size());
}

TEST(LzCoder, PiecesJoinAndPriorsChangeOnlyTheSize) {
  const Bytes a = drawing(300, 900), b = noise(50000, 9, 7), c = drawing(50, 333);
  png::LzModel seen{};
  const Bytes pa = lzPiece(a, 900, nullptr, &seen);
  // A piece coded from another's counts, and one from counts of nothing.
  const Bytes pb = lzPiece(b, 900, &seen);
  const png::LzModel zero{};
  const Bytes pc = lzPiece(c, 333, &zero);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(inflatePieces({pa, pb, pc}, all.size()), all);
  uint64_t counted = 0;
  for (const uint32_t v : seen.litLen) counted += v;
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(lzPiece(a, 900), pa) << "not deterministic";
}

// A trial that wants only the counts writes nothing and counts as the
// coding does: over one block and over several (the costs following each
// block but the last), with history and a prior.
TEST(LzCoder, CountsAloneAreTheCodingsCounts) {
  const Bytes one = drawing(100, 600);
  Bytes many = noise(400000, 4, 16);  // over three blocks of symbols
  const Bytes d = drawing(300, 900);
  many.insert(many.end(), d.begin(), d.end());
  png::LzModel prior{};
  lzPiece(drawing(50, 600), 600, nullptr, &prior);
  const struct {
    const Bytes &data;
    size_t history, stride;
    const png::LzModel *prior;
  } cases[] = {{one, 0, 600, nullptr}, {many, 0, 900, nullptr}, {many, 9000, 900, &prior}};
  for (const auto &c : cases) {
    const size_t n = c.data.size() - c.history;
    size_t bound = 0;
    ASSERT_TRUE(png::deflateBound(n, &bound));
    Bytes out(bound);
    png::LzModel coded{}, counted{};
    png::lzDeflate(c.data.data() + c.history, n, c.history, c.stride, 3, c.prior, out.data(), &coded);
    EXPECT_EQ(png::lzDeflate(c.data.data() + c.history, n, c.history, c.stride, 3, c.prior, nullptr, &counted),
              nullptr);
    EXPECT_EQ(std::memcmp(&coded, &counted, sizeof coded), 0) << n << " bytes";
  }
}

TEST(LzCoder, DrawingsShrinkNoiseStaysNearItsSize) {
  const Bytes d = drawing(1000, 1500);
  EXPECT_LT(lzPiece(d, 1500).size(), d.size() / 20);
  // A flat fill is runs of the longest match, however cheap its one
  // literal looks, with or without a prior from elsewhere.
  const Bytes flat(200000, 0xF6);
  png::LzModel seen{};
  lzPiece(d, 1500, nullptr, &seen);
  EXPECT_LT(lzPiece(flat).size(), 400u);
  EXPECT_LT(lzPiece(flat, 300, &seen).size(), 400u);
  const Bytes n = noise(500000, 5);
  EXPECT_LE(lzPiece(n).size(), n.size() + n.size() / 10000 + 16);
}

// Deep in noise the coder searches only every few bytes; a repeat there is
// still taken, all but its first bytes, and the drawing after the noise
// shrinks as it does alone.
TEST(LzCoder, RepeatsInLongNoiseAreStillFound) {
  const Bytes plain = noise(300000, 8);
  const size_t alone = lzPiece(plain).size();
  Bytes n = plain;
  std::copy(n.begin() + 100000, n.begin() + 103000, n.begin() + 120000);
  EXPECT_LE(lzPiece(n).size() + 2800, alone);
  const Bytes d = drawing(200, 900);
  Bytes both = plain;
  both.insert(both.end(), d.begin(), d.end());
  EXPECT_LE(lzPiece(both, 900).size(), lzPiece(plain, 900).size() + d.size() / 50);
}

// Pieces put in a given order on one thread: each write happens as soon
// as the pieces before it are in, in order, from the piece's own buffer;
// a written piece's buffer is the next one taken.
TEST(OrderedWriter, WritesInOrderAsSoonAsThePiecesBeforeAreIn) {
  struct Case {
    const char *name;
    std::vector<size_t> order;
    std::vector<size_t> writtenAfter;  // pieces written after each put
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, {1, 2, 3, 4}},
      {"reversed", {3, 2, 1, 0}, {0, 0, 0, 4}},
      {"the first last but one", {1, 2, 0, 4, 3}, {0, 0, 3, 3, 5}},
      {"one piece", {0}, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> written;
    png::OrderedWriter writer(c.order.size(), 8, [&](size_t k, unsigned char *buffer) {
      EXPECT_EQ(buffer[0], k) << "piece " << k << " written from another's buffer";
      written.push_back(k);
      return true;
    });
    std::vector<const unsigned char *> taken;
    for (size_t i = 0; i < c.order.size(); i++) {
      png::Buffer b = writer.take();
      taken.push_back(b.get());
      b[0] = static_cast<unsigned char>(c.order[i]);
      writer.put(c.order[i], std::move(b));
      EXPECT_EQ(written.size(), c.writtenAfter[i]) << "after putting piece " << c.order[i];
    }
    std::vector<size_t> all(c.order.size());
    for (size_t k = 0; k < all.size(); k++) all[k] = k;
    EXPECT_EQ(written, all);
    EXPECT_TRUE(writer.finished());
    if (c.order == all) {  // each piece written before the next is taken
      EXPECT_EQ(std::count(taken.begin(), taken.end(), taken[0]), static_cast<long>(taken.size()));
    }
  }
}

// Eight threads taking and putting the pieces handed out in turn, each
// working a while of its own on a piece: fill(k, buffer) writes piece k.
template <class Fill>
void putFromThreads(png::OrderedWriter &writer, size_t pieces, Fill fill) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (size_t k; (k = next.fetch_add(1)) < pieces;) {
        png::Buffer b = writer.take(k);
        ASSERT_TRUE(b);
        fill(k, b.get());
        for (uint32_t spin = kt::hash32(static_cast<uint32_t>(k) ^ static_cast<uint32_t>(t)) % 2000; spin--;)
          std::atomic_signal_fence(std::memory_order_seq_cst);
        writer.put(k, std::move(b));
      }
    });
  for (std::thread &t : threads) t.join();
}

// Many threads putting pieces at once: every piece written once, in
// order, never two writes at a time, each from its own bytes.
TEST(OrderedWriter, ThreadsPuttingAtOnceWriteInOrder) {
  constexpr size_t kPieces = 400;
  constexpr size_t kRoom = 64;
  std::atomic<bool> inside{false};
  std::vector<size_t> written;
  png::OrderedWriter writer(kPieces, kRoom, [&](size_t k, unsigned char *buffer) {
    EXPECT_FALSE(inside.exchange(true)) << "two writes at once";
    for (size_t i = 0; i < kRoom; i++) {
      if (buffer[i] != static_cast<unsigned char>(k * 7 + i)) ADD_FAILURE() << "piece " << k << " byte " << i;
    }
    written.push_back(k);
    if (k % 16 == 0) std::this_thread::yield();  // others put while this one writes
    inside = false;
    return true;
  });
  putFromThreads(writer, kPieces, [&](size_t k, unsigned char *b) {
    for (size_t i = 0; i < kRoom; i++) b[i] = static_cast<unsigned char>(k * 7 + i);
  });
  ASSERT_EQ(written.size(), kPieces);
  for (size_t k = 0; k < kPieces; k++) ASSERT_EQ(written[k], k);
  EXPECT_TRUE(writer.finished());
}

// With `slots`, piece k waits for its buffer until fewer than that many
// pieces before it hold theirs: never more buffers out at once, whatever
// the threads' timing, every piece still written in order; and a stop
// wakes the threads waiting.
TEST(OrderedWriter, SlotsBoundThePiecesHeld) {
  constexpr size_t kPieces = 300, kSlots = 3;
  std::atomic<size_t> out{0}, most{0};
  std::vector<size_t> written;
  png::OrderedWriter writer(kPieces, 16, kSlots, [&](size_t k, unsigned char *buffer) {
    if (buffer[0] != static_cast<unsigned char>(k)) ADD_FAILURE() << "piece " << k << " from another's buffer";
    written.push_back(k);
    out--;
    return true;
  });
  putFromThreads(writer, kPieces, [&](size_t k, unsigned char *b) {
    const size_t now = ++out;
    for (size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    b[0] = static_cast<unsigned char>(k);
  });
  EXPECT_LE(most.load(), kSlots);
  ASSERT_EQ(written.size(), kPieces);
  for (size_t k = 0; k < kPieces; k++) ASSERT_EQ(written[k], k);
  EXPECT_TRUE(writer.finished());

  png::OrderedWriter stopping(4, 8, 1, [](size_t, unsigned char *) { return true; });
  png::Buffer first = stopping.take(0);
  std::thread waiting([&] { EXPECT_FALSE(stopping.take(1)) << "a buffer after the stop"; });
  stopping.stop();
  waiting.join();
  EXPECT_TRUE(stopping.stopped());
}

// A write that fails stops the writing: no later piece is written, and
// the writer tells it, though every piece was put.
TEST(OrderedWriter, AFailedWriteStopsTheRest) {
  std::vector<size_t> written;
  png::OrderedWriter writer(6, 4, [&](size_t k, unsigned char *) {
    written.push_back(k);
    return k != 2;
  });
  for (const size_t k : {1, 0, 3, 2, 5, 4}) {
    writer.put(k, writer.take());
    EXPECT_EQ(writer.stopped(), written.size() == 3);
  }
  EXPECT_EQ(written, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(writer.stopped());
  EXPECT_FALSE(writer.finished());
}

}  // namespace
