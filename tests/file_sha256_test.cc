// SHA-256, the file digests built on it, and the HMAC / PBKDF2 / random
// primitives that auth reuses for salted password digests.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_lane_helpers.h"
#include "test_util.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/file/sha256.h"

// Names the engine a parameterized test ran on in its output.
namespace tavrin::v2::file_lane {
void PrintTo(Sha256Engine engine, std::ostream* out) { *out << sha256_engine_name(engine); }
}  // namespace tavrin::v2::file_lane

namespace {

namespace fl = tavrin::v2::file_lane;

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string digest_hex(const std::string& message) {
  uint8_t d[32];
  fl::sha256(message.data(), message.size(), d);
  return hex(d, sizeof(d));
}

using tavrin_test::pattern;

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Every generated length, offset and split comes from this seed.
constexpr uint64_t kSeed = 0x7a5b1e2c3d4f6071u;

// A message alone in a heap block that ends where the message ends, at the
// given offset from the block's start: the address sanitizer catches a read
// past its end, and a non-zero offset leaves the start unaligned.
class ExactBuffer {
 public:
  ExactBuffer(const uint8_t* data, size_t len, size_t offset) : bytes_(offset + len, 0xEE), offset_(offset) {
    std::copy(data, data + len, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  const uint8_t* data() const { return bytes_.data() + offset_; }
  size_t size() const { return bytes_.size() - offset_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t offset_;
};

std::string one_shot_hex(const uint8_t* data, size_t len) {
  uint8_t d[32];
  fl::sha256(data, len, d);
  return hex(d, sizeof(d));
}

// Digest of the message fed through one update per piece, each piece copied
// into its own exact buffer (at a small offset) so that no update can read
// past what it was given. The pieces must add up to the message's length.
std::string split_hex(const uint8_t* data, const std::vector<size_t>& pieces, size_t piece_offset) {
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  size_t done = 0;
  for (const size_t n : pieces) {
    const ExactBuffer piece(data + done, n, piece_offset);
    tavrin_v2_sha256_update(&ctx, n == 0 ? nullptr : piece.data(), n);
    done += n;
  }
  uint8_t d[32];
  tavrin_v2_sha256_final(&ctx, d);
  return hex(d, sizeof(d));
}

std::string describe(const std::vector<size_t>& pieces) {
  std::string s = "pieces [";
  for (size_t i = 0; i < pieces.size(); ++i) s.append(i == 0 ? "" : " ").append(std::to_string(pieces[i]));
  return s + "]";
}

// Hashing runs on one engine for a scope; the best one is put back after.
class EngineScope {
 public:
  explicit EngineScope(fl::Sha256Engine engine) : selected_(fl::sha256_select_engine(engine)) {}
  ~EngineScope() { fl::sha256_select_engine(fl::sha256_best_engine()); }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
  bool selected() const { return selected_; }

 private:
  bool selected_;
};

std::string engine_test_name(const testing::TestParamInfo<fl::Sha256Engine>& info) {
  switch (info.param) {
    case fl::Sha256Engine::kPortable:
      return "Portable";
    case fl::Sha256Engine::kAvx2:
      return "Avx2";
    case fl::Sha256Engine::kShaExtensions:
      return "ShaExtensions";
  }
  return "Unknown";
}

// --- SHA-256 --------------------------------------------------------------

// Each engine against the standard's examples, and against the portable
// engine on generated data of many lengths, alignments and splits.
class Sha256Engines : public testing::TestWithParam<fl::Sha256Engine> {
 protected:
  void SetUp() override {
    const fl::Sha256Engine before = fl::sha256_engine();
    scope_ = std::make_unique<EngineScope>(engine());
    if (!scope_->selected()) {
      EXPECT_EQ(fl::sha256_engine(), before) << "a refused selection changed the engine";
      GTEST_SKIP() << "this processor or build cannot run " << fl::sha256_engine_name(engine());
    }
    ASSERT_EQ(fl::sha256_engine(), engine());
  }
  void TearDown() override {
    scope_.reset();
    EXPECT_EQ(fl::sha256_engine(), fl::sha256_best_engine());
  }

  fl::Sha256Engine engine() const { return GetParam(); }

  // The portable engine's one-shot digest, the reference for the others.
  std::string portable_hex(const uint8_t* data, size_t len) {
    EXPECT_TRUE(fl::sha256_select_engine(fl::Sha256Engine::kPortable));
    std::string d = one_shot_hex(data, len);
    EXPECT_TRUE(fl::sha256_select_engine(engine()));
    return d;
  }

  // Generated message bytes, large enough for every case below.
  static const std::vector<uint8_t>& source() {
    // Eight bytes at a time: the thread sanitizer checks each store.
    static const std::vector<uint8_t> bytes = [] {
      std::vector<uint8_t> b(kSourceSize);
      uint64_t x = kSeed;
      for (size_t i = 0; i + 8 <= b.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(b.data() + i, &x, 8);
      }
      return b;
    }();
    return bytes;
  }

  static constexpr size_t kSourceSize = 3 * 1024 * 1024 + 256;

 private:
  std::unique_ptr<EngineScope> scope_;
};

INSTANTIATE_TEST_SUITE_P(Each, Sha256Engines, testing::ValuesIn(fl::kSha256Engines), engine_test_name);

TEST_P(Sha256Engines, StandardMessagesAndPaddingBoundaries) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", kEmptyDigest},
      {"abc", kAbcDigest},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Around the point where the length field no longer fits the last
      // block, in the first block and the second.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(127, 'a'), "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a"},
      {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
      {std::string(129, 'a'), "c12cb024a2e5551cca0e08fce8f1c5e314555cc3fef6329ee994a3db752166ae"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.message.data());
    for (const size_t offset : {0, 1, 3}) {
      const ExactBuffer message(bytes, c.message.size(), offset);
      EXPECT_EQ(one_shot_hex(message.data(), message.size()), c.digest) << "offset " << offset;
    }
    // The same bytes one at a time.
    EXPECT_EQ(split_hex(bytes, std::vector<size_t>(c.message.size(), 1), 0), c.digest);
  }
}

TEST_P(Sha256Engines, MillionAsThroughUpdatesOfOddSizes) {
  const ExactBuffer a(std::vector<uint8_t>(1000000, 'a').data(), 1000000, 1);
  const size_t sizes[] = {1, 3, 63, 64, 65, 127, 1000, 4099, 0, 65537, 128, 192};
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  size_t done = 0;
  for (size_t i = 0; done < a.size(); ++i) {
    const size_t n = std::min(sizes[i % (sizeof(sizes) / sizeof(sizes[0]))], a.size() - done);
    tavrin_v2_sha256_update(&ctx, a.data() + done, n);
    done += n;
    ASSERT_LT(ctx.block_fill, 64u);
  }
  EXPECT_EQ(ctx.bit_count, 8000000u);
  uint8_t d[32];
  tavrin_v2_sha256_final(&ctx, d);
  EXPECT_EQ(hex(d, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Engines, MatchesPortableOnEveryLengthAndOffset) {
  std::mt19937_64 rng(kSeed);
  const uint8_t* src = source().data();
  // Every length up to a few blocks: the padding boundaries of the first and
  // second block, and whole-block counts both even and odd.
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 320; ++len) lengths.push_back(len);
  // Around the file chunk size, and large inputs ending in an odd number of
  // whole blocks and a partial one.
  for (const size_t len : {65535, 65536, 65537, 2 * 1024 * 1024 + 65, 3 * 1024 * 1024 + 127}) lengths.push_back(len);
  for (int i = 0; i < 48; ++i) lengths.push_back(static_cast<size_t>(rng() % 70000));
  for (const size_t len : lengths) {
    ASSERT_LE(len + 64, kSourceSize);
    const size_t start = static_cast<size_t>(rng() % 64);
    const std::string want = portable_hex(src + start, len);
    // Small messages at every alignment, larger ones at two, the largest
    // unaligned only.
    std::vector<size_t> offsets = {0, 1 + static_cast<size_t>(rng() % 63)};
    if (len <= 320) offsets = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33};
    if (len > 1024 * 1024) offsets.erase(offsets.begin());
    for (const size_t offset : offsets) {
      const ExactBuffer message(src + start, len, offset);
      ASSERT_EQ(one_shot_hex(message.data(), message.size()), want)
          << "seed " << kSeed << " len " << len << " offset " << offset << " source start " << start;
    }
  }
}

TEST_P(Sha256Engines, MatchesPortableThroughRandomSplits) {
  std::mt19937_64 rng(kSeed + 1);
  const uint8_t* src = source().data();
  // An update's size, given what is left and how full the block is: empty,
  // one byte, part of a block, what fills the block, one to five whole
  // blocks (even and odd counts), whole blocks and a bit more, anything, or
  // the rest.
  auto piece = [&](size_t left, size_t fill) -> size_t {
    const size_t part = static_cast<size_t>(1 + rng() % 63);
    const size_t blocks = static_cast<size_t>(64 * (1 + rng() % 5));
    const size_t any = static_cast<size_t>(rng() % 4096);
    const size_t sizes[] = {0, 1, part, 64 - fill, blocks, blocks + part, 64 - fill + blocks, any, left};
    return std::min(sizes[rng() % (sizeof(sizes) / sizeof(sizes[0]))], left);
  };
  // False on a mismatch, which it reports.
  auto check = [&](int trial, size_t len) {
    const size_t start = static_cast<size_t>(rng() % 64);
    std::vector<size_t> pieces;
    for (size_t done = 0; done < len || pieces.empty();) {
      pieces.push_back(piece(len - done, done % 64));
      done += pieces.back();
    }
    const size_t offset = static_cast<size_t>(rng() % 8);
    const std::string got = split_hex(src + start, pieces, offset);
    const std::string want = portable_hex(src + start, len);
    EXPECT_EQ(got, want) << "seed " << kSeed + 1 << " trial " << trial << " len " << len << " source start " << start
                         << " piece offset " << offset << " " << describe(pieces);
    return got == want;
  };
  int mismatches = 0;
  for (int trial = 0; trial < 400 && mismatches < 5; ++trial) {
    size_t len = static_cast<size_t>(rng() % 400);
    if (trial % 4 == 3) len = static_cast<size_t>(rng() % 20000);
    if (trial % 100 == 99) len = static_cast<size_t>(65536 + rng() % 200000);
    if (!check(trial, len)) ++mismatches;
  }
}

TEST_P(Sha256Engines, SwitchingEnginesInMidMessageKeepsTheDigest) {
  const uint8_t* src = source().data();
  const size_t len = 64 * 41 + 37;
  const std::string want = portable_hex(src, len);
  // The second engine reads the tail in place, up to the buffer's end; the
  // first reads a copy of the head in a buffer of its own.
  const ExactBuffer message(src, len, 0);
  // Where the first engine stops: before any input, inside a block, at a
  // block boundary, after an odd and an even number of blocks, at the end.
  const size_t cuts[] = {0, 1, 63, 64, 65, 64 * 3, 64 * 4 + 5, 64 * 7 + 63, 64 * 40, len};
  for (const fl::Sha256Engine other : fl::kSha256Engines) {
    if (!fl::sha256_engine_available(other)) continue;
    SCOPED_TRACE(fl::sha256_engine_name(other));
    for (const bool this_first : {true, false}) {
      for (const size_t cut : cuts) {
        const fl::Sha256Engine first = this_first ? engine() : other;
        const fl::Sha256Engine second = this_first ? other : engine();
        const ExactBuffer head(src, cut, 1);
        tavrin_v2_sha256_ctx_t ctx;
        ASSERT_TRUE(fl::sha256_select_engine(first));
        tavrin_v2_sha256_init(&ctx);
        tavrin_v2_sha256_update(&ctx, head.data(), head.size());
        ASSERT_TRUE(fl::sha256_select_engine(second));
        tavrin_v2_sha256_update(&ctx, message.data() + cut, len - cut);
        uint8_t d[32];
        tavrin_v2_sha256_final(&ctx, d);
        EXPECT_EQ(hex(d, 32), want) << fl::sha256_engine_name(first) << " for " << cut << " bytes, then "
                                    << fl::sha256_engine_name(second);
      }
    }
  }
}

// Every thread hashes on the one engine selected; a switch under a running
// hash must not change its digest.
TEST(Sha256, SwitchingEnginesWhileAnotherThreadHashes) {
  std::vector<fl::Sha256Engine> available;
  for (const fl::Sha256Engine e : fl::kSha256Engines) {
    if (fl::sha256_engine_available(e)) available.push_back(e);
  }
  if (available.size() < 2) GTEST_SKIP() << "this processor or build runs only the portable engine";
  const std::string message = pattern(64 * 1024 + 13);
  const std::string want = digest_hex(message);
  const EngineScope restore(fl::sha256_best_engine());
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread hasher([&] {
    for (int round = 0; round < 16; ++round) {
      tavrin_v2_sha256_ctx_t ctx;
      tavrin_v2_sha256_init(&ctx);
      for (size_t at = 0; at < message.size(); at += 1000) {
        tavrin_v2_sha256_update(&ctx, message.data() + at, std::min<size_t>(1000, message.size() - at));
      }
      uint8_t d[32];
      tavrin_v2_sha256_final(&ctx, d);
      got.push_back(hex(d, 32));
    }
    done.store(true);
  });
  // A bounded number of switches: the hasher may finish before or after them.
  for (size_t i = 0; i < 20000 && !done.load(); ++i) fl::sha256_select_engine(available[i % available.size()]);
  hasher.join();
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want) << "round " << i;
}

TEST(Sha256, FinalWipesTheContextAndZeroLengthUpdateIsANoOp) {
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  tavrin_v2_sha256_update(&ctx, "secret", 6);
  tavrin_v2_sha256_update(&ctx, nullptr, 0);
  EXPECT_EQ(ctx.bit_count, 48u);
  EXPECT_EQ(ctx.block_fill, 6u);
  uint8_t d[32];
  tavrin_v2_sha256_final(&ctx, d);
  EXPECT_EQ(hex(d, 32), digest_hex("secret"));
  const tavrin_v2_sha256_ctx_t zero = {};
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// --- file digests ---------------------------------------------------------

// A temporary folder that writes named files into itself.
class TempDir : public tavrin_test::TempDir {
 public:
  std::string write(const std::string& name, const std::string& content) {
    const std::string full = file(name);
    EXPECT_TRUE(tavrin_test::write_file(full, content)) << full;
    return full;
  }
};

TEST_P(Sha256Engines, FilesOfEverySizeMatchTheirContent) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Around the 64 KiB read size: a full chunk followed by an empty read, and
  // a full chunk followed by a short one.
  const size_t sizes[] = {0, 1, 3, 65535, 65536, 65537, 3 * 65536 + 17};
  for (const size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string content = pattern(n, static_cast<uint32_t>(kSeed) + static_cast<uint32_t>(n));
    const std::string path = dir.write(std::string("f").append(std::to_string(n)), content);
    uint8_t d[32];
    uint64_t size = 99;
    ASSERT_EQ(tavrin_v2_file_sha256_path(path.c_str(), d, &size), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(size, n);
    EXPECT_EQ(hex(d, 32), portable_hex(reinterpret_cast<const uint8_t*>(content.data()), n));
  }
  uint8_t d[32];
  uint64_t size = 99;
  ASSERT_EQ(fl::hash_file_path(dir.write("abc", "abc").c_str(), d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(hex(d, 32), kAbcDigest);
  EXPECT_EQ(size, 3u);
}

TEST(FileSha256, LargeFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string content = pattern(24 * 1024 * 1024 + 5);
  const std::string path = dir.write("large", content);
  uint8_t d[32];
  uint64_t size = 0;
  ASSERT_EQ(fl::hash_file_path(path.c_str(), d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(hex(d, 32), digest_hex(content));
}

TEST(FileSha256, PathErrorsLeaveOutputsUntouched) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.write("x", "x");
  const std::string missing = dir.path() + "/missing";
  uint8_t d[32];
  uint64_t size = 0;
  struct Case {
    const char* path;
    uint8_t* digest;
    uint64_t* size;
    tavrin_v2_status_t want;
  };
  const Case cases[] = {
      {nullptr, d, &size, TAVRIN_V2_STATUS_INVALID_ARG},
      {"", d, &size, TAVRIN_V2_STATUS_INVALID_ARG},
      {file.c_str(), nullptr, &size, TAVRIN_V2_STATUS_INVALID_ARG},
      {file.c_str(), d, nullptr, TAVRIN_V2_STATUS_INVALID_ARG},
      {missing.c_str(), d, &size, TAVRIN_V2_STATUS_IO},
      // Opens, but reading a directory fails.
      {dir.path().c_str(), d, &size, TAVRIN_V2_STATUS_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    memset(d, 0xAB, sizeof(d));
    size = 77;
    EXPECT_EQ(tavrin_v2_file_sha256_path(c.path, c.digest, c.size), c.want);
    EXPECT_EQ(d[0], 0xAB);
    EXPECT_EQ(d[31], 0xAB);
    EXPECT_EQ(size, 77u);
  }
}

TEST(FileSha256, OpenStreamIsHashedFromItsStartAndLeftAtItsEnd) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string content = pattern(100000);
  FILE* f = fopen(dir.write("s", content).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, 12345, SEEK_SET), 0);
  uint8_t d[32];
  uint64_t size = 0;
  EXPECT_EQ(fl::hash_open_file(f, d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(hex(d, 32), digest_hex(content));
  EXPECT_EQ(ftell(f), static_cast<long>(content.size()));
  // Hashing again gives the same result: the stream is rewound each time.
  uint8_t again[32];
  EXPECT_EQ(fl::hash_open_file(f, again, &size, nullptr, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(memcmp(d, again, 32), 0);
  fclose(f);
}

TEST(FileSha256, StopOrCancelBeforeTheFirstReadAndStreamErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.write("s", pattern(1000));
  std::atomic<bool> set{true};
  std::atomic<bool> clear{false};
  struct Case {
    const std::atomic<bool>* stop;
    const std::atomic<bool>* cancel;
    tavrin_v2_status_t want;
  };
  const Case cases[] = {
      {&set, nullptr, TAVRIN_V2_STATUS_CLOSED},
      {nullptr, &set, TAVRIN_V2_STATUS_CLOSED},
      {&clear, &set, TAVRIN_V2_STATUS_CLOSED},
      {&set, &clear, TAVRIN_V2_STATUS_CLOSED},
      {&clear, &clear, TAVRIN_V2_STATUS_OK},
  };
  for (const Case& c : cases) {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t d[32];
    memset(d, 0xAB, sizeof(d));
    uint64_t size = 77;
    EXPECT_EQ(fl::hash_open_file(f, d, &size, c.stop, c.cancel), c.want);
    if (c.want == TAVRIN_V2_STATUS_CLOSED) {
      EXPECT_EQ(ftell(f), 0) << "no read before the flags are tested";
      EXPECT_EQ(d[0], 0xAB);
      EXPECT_EQ(size, 77u);
    } else {
      EXPECT_EQ(size, 1000u);
    }
    fclose(f);
  }
  EXPECT_EQ(fl::hash_file_path(path.c_str(), nullptr, nullptr, &set, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  uint8_t d[32];
  uint64_t size = 0;
  EXPECT_EQ(fl::hash_file_path(path.c_str(), d, &size, nullptr, &set), TAVRIN_V2_STATUS_CLOSED);

  EXPECT_EQ(fl::hash_open_file(nullptr, d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  // A pipe cannot be positioned. Its writer is closed first, so a seek that
  // wrongly succeeds ends in an empty read instead of a wait.
  tavrin_test::Pipe pipe;
  pipe.close_write();
  FILE* p = fdopen(pipe.read_end, "rb");
  ASSERT_NE(p, nullptr);
  pipe.read_end = -1;  // the stream owns it now
  EXPECT_EQ(fl::hash_open_file(p, d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_IO);
  fclose(p);
  TAVRIN_SKIP_ON_WINDOWS("wine's C runtime reads a write-only stream as empty, without an error");
  // A stream opened for writing only fails its first read.
  FILE* w = fopen((dir.path() + "/s").c_str(), "ab");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(fl::hash_open_file(w, d, &size, nullptr, nullptr), TAVRIN_V2_STATUS_IO);
  fclose(w);
}

// --- HMAC-SHA256 and PBKDF2 ------------------------------------------------

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    int number;
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {1, std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {6, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    uint8_t mac[32];
    fl::hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
    EXPECT_EQ(hex(mac, 32), c.mac);
  }
}

TEST(HmacSha256, KeyOfExactlyOneBlockIsUsedAsIsAndLongerKeysAreHashed) {
  // A 64-byte key is padded, not hashed; a longer key equals its digest as key.
  const std::string block_key = pattern(64);
  const std::string long_key = pattern(65);
  uint8_t long_key_digest[32];
  fl::sha256(long_key.data(), long_key.size(), long_key_digest);
  uint8_t a[32], b[32], c[32];
  fl::hmac_sha256(long_key.data(), long_key.size(), "m", 1, a);
  fl::hmac_sha256(long_key_digest, 32, "m", 1, b);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  uint8_t block_key_digest[32];
  fl::sha256(block_key.data(), block_key.size(), block_key_digest);
  fl::hmac_sha256(block_key.data(), block_key.size(), "m", 1, a);
  fl::hmac_sha256(block_key_digest, 32, "m", 1, c);
  EXPECT_NE(hex(a, 32), hex(c, 32));
  // An empty key and empty message are valid.
  fl::hmac_sha256(nullptr, 0, nullptr, 0, a);
  EXPECT_EQ(hex(a, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Pbkdf2HmacSha256, KnownVectors) {
  struct Case {
    std::string password;
    std::string salt;
    uint32_t iterations;
    const char* key;
  };
  const Case cases[] = {
      {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // Two blocks, the second cut short.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      // Embedded zero bytes; shorter than one block.
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    const std::vector<uint8_t> want = unhex(c.key);
    std::vector<uint8_t> out(want.size() + 1, 0xEE);
    ASSERT_EQ(fl::pbkdf2_hmac_sha256(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                                     c.iterations, out.data(), want.size()),
              TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(hex(out.data(), want.size()), c.key);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past out_len";
  }
}

TEST(Pbkdf2HmacSha256, RefusesBadArguments) {
  uint8_t out[32];
  struct Case {
    const char* password;
    size_t password_len;
    const char* salt;
    size_t salt_len;
    uint32_t iterations;
    uint8_t* out;
    size_t out_len;
    tavrin_v2_status_t want;
  };
  const Case cases[] = {
      {"p", 1, "s", 1, 0, out, 32, TAVRIN_V2_STATUS_INVALID_ARG},
      {"p", 1, "s", 1, 1, nullptr, 32, TAVRIN_V2_STATUS_INVALID_ARG},
      {"p", 1, "s", 1, 1, out, 0, TAVRIN_V2_STATUS_INVALID_ARG},
      {nullptr, 1, "s", 1, 1, out, 32, TAVRIN_V2_STATUS_INVALID_ARG},
      {"p", 1, nullptr, 1, 1, out, 32, TAVRIN_V2_STATUS_INVALID_ARG},
      {"p", 1, "s", 1, 1, out, static_cast<size_t>(uint64_t{0xffffffffu} * 32 + 1), TAVRIN_V2_STATUS_INVALID_ARG},
      // Empty password and salt are allowed.
      {nullptr, 0, nullptr, 0, 1, out, 32, TAVRIN_V2_STATUS_OK},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(fl::pbkdf2_hmac_sha256(c.password, c.password_len, c.salt, c.salt_len, c.iterations, c.out, c.out_len),
              c.want);
  }
}

// --- constant-time compare, wipe, random ------------------------------------

TEST(SecretHelpers, ConstantTimeEqual) {
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  struct Case {
    uint8_t b[5];
    size_t n;
    bool equal;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 5, true},  {{0, 2, 3, 4, 5}, 5, false}, {{1, 2, 3, 4, 4}, 5, false},
      {{1, 2, 3, 4, 0x85}, 5, false}, {{1, 2, 3, 4, 9}, 4, true}, {{9, 9, 9, 9, 9}, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(fl::constant_time_equal(a, c.b, c.n), c.equal);
}

TEST(SecretHelpers, SecureWipeZeroes) {
  uint8_t buf[37];
  memset(buf, 0x5A, sizeof(buf));
  fl::secure_wipe(buf + 1, 35);
  EXPECT_EQ(buf[0], 0x5A);
  for (size_t i = 1; i < 36; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[36], 0x5A);
  fl::secure_wipe(nullptr, 0);
}

TEST(SecretHelpers, RandomBytes) {
  uint8_t a[32] = {}, b[32] = {};
  const uint8_t zero[32] = {};
  ASSERT_EQ(fl::random_bytes(a, sizeof(a)), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(fl::random_bytes(b, sizeof(b)), TAVRIN_V2_STATUS_OK);
  EXPECT_NE(memcmp(a, zero, 32), 0);
  EXPECT_NE(memcmp(a, b, 32), 0);
  // Larger than one getrandom call is guaranteed to return.
  std::vector<uint8_t> big(4 * 1024 * 1024, 0);
  ASSERT_EQ(fl::random_bytes(big.data(), big.size()), TAVRIN_V2_STATUS_OK);
  EXPECT_NE(memcmp(big.data() + big.size() - 32, zero, 32), 0);
  EXPECT_EQ(fl::random_bytes(nullptr, 0), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(fl::random_bytes(nullptr, 1), TAVRIN_V2_STATUS_INVALID_ARG);
}

}  // namespace
