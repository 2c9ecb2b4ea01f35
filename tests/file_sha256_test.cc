// SHA-256, the file digests built on it, and the HMAC / PBKDF2 / random
// primitives that auth reuses for salted password digests.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "test_util.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/file/sha256.h"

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

// The compressions to check: the portable code always, the CPU's SHA
// extensions where this machine has them.
std::vector<bool> engines() {
  if (fl::sha256_hardware_available()) return {false, true};
  return {false};
}

// Selects one compression for a scope; the best one is restored after.
class EngineScope {
 public:
  explicit EngineScope(bool hardware) { EXPECT_EQ(fl::sha256_use_hardware(hardware), hardware); }
  ~EngineScope() { fl::sha256_use_hardware(true); }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
};

// Digest of data fed in pieces of the given sizes, cycling through them.
std::string split_digest_hex(const uint8_t* data, size_t len, const std::vector<size_t>& pieces) {
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  size_t done = 0;
  for (size_t i = 0; done < len; ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], len - done);
    tavrin_v2_sha256_update(&ctx, data + done, n);
    done += n;
  }
  uint8_t d[32];
  tavrin_v2_sha256_final(&ctx, d);
  return hex(d, sizeof(d));
}

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// --- SHA-256 --------------------------------------------------------------

TEST(Sha256, StandardMessagesAndPaddingBoundaries) {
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
      // Lengths around the point where the length field no longer fits the
      // last block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const bool hardware : engines()) {
    SCOPED_TRACE(hardware ? "SHA extensions" : "portable");
    const EngineScope engine(hardware);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message.size());
      EXPECT_EQ(digest_hex(c.message), c.digest);

      // The same bytes one at a time.
      tavrin_v2_sha256_ctx_t ctx;
      tavrin_v2_sha256_init(&ctx);
      for (char ch : c.message) tavrin_v2_sha256_update(&ctx, &ch, 1);
      uint8_t d[32];
      tavrin_v2_sha256_final(&ctx, d);
      EXPECT_EQ(hex(d, 32), c.digest);
    }
  }
}

TEST(Sha256, MillionAsThroughUpdatesOfOddSizes) {
  for (const bool hardware : engines()) {
    SCOPED_TRACE(hardware ? "SHA extensions" : "portable");
    const EngineScope engine(hardware);
    const std::string a(1000000, 'a');
    const size_t sizes[] = {1, 3, 63, 64, 65, 127, 1000, 4099, 0, 65537};
    tavrin_v2_sha256_ctx_t ctx;
    tavrin_v2_sha256_init(&ctx);
    size_t done = 0;
    for (size_t i = 0; done < a.size(); ++i) {
      size_t n = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];
      if (n > a.size() - done) n = a.size() - done;
      tavrin_v2_sha256_update(&ctx, a.data() + done, n);
      done += n;
      EXPECT_LT(ctx.block_fill, 64u);
    }
    EXPECT_EQ(ctx.bit_count, 8000000u);
    uint8_t d[32];
    tavrin_v2_sha256_final(&ctx, d);
    EXPECT_EQ(hex(d, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

TEST(Sha256, BothCompressionsAgreeOnEveryLengthAlignmentAndSplit) {
  if (!fl::sha256_hardware_available()) GTEST_SKIP() << "this CPU has no SHA extensions";
  const std::string bytes = pattern(1024 * 1024 + 100);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Digest of data[offset, offset + len) with each compression, in one update
  // and in pieces that leave the block partly filled between calls.
  auto check = [&](size_t offset, size_t len, const std::vector<size_t>& pieces) {
    std::string want;
    {
      const EngineScope engine(false);
      uint8_t d[32];
      fl::sha256(data + offset, len, d);
      want = hex(d, sizeof(d));
      EXPECT_EQ(split_digest_hex(data + offset, len, pieces), want) << "portable, split, len " << len;
    }
    const EngineScope engine(true);
    uint8_t d[32];
    fl::sha256(data + offset, len, d);
    EXPECT_EQ(hex(d, sizeof(d)), want) << "offset " << offset << " len " << len;
    EXPECT_EQ(split_digest_hex(data + offset, len, pieces), want) << "split, offset " << offset << " len " << len;
  };
  for (size_t len = 0; len <= 320; ++len) check(len % 7, len, {len % 5 + 1, 64, 63});
  // Large inputs, unaligned, through updates of whole blocks, odd sizes and
  // one byte.
  const size_t large[] = {65536, 1024 * 1024 + 63};
  for (const size_t len : large) {
    check(1, len, {len});
    check(3, len, {1, 4096 + 3, 64, 100000, 65});
    check(0, len, {64 * 1000 + 1});
  }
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

TEST(FileSha256, FilesOfEverySizeMatchTheirContent) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Around the 64 KiB read size: a full chunk followed by an empty read, and
  // a full chunk followed by a short one.
  const size_t sizes[] = {0, 1, 3, 65535, 65536, 65537, 3 * 65536 + 17};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string content = pattern(n);
    const std::string path = dir.write(std::string("f").append(std::to_string(n)), content);
    uint8_t d[32];
    uint64_t size = 99;
    ASSERT_EQ(tavrin_v2_file_sha256_path(path.c_str(), d, &size), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(size, n);
    EXPECT_EQ(hex(d, 32), digest_hex(content));
  }
  uint8_t d[32];
  uint64_t size = 99;
  ASSERT_EQ(tavrin_v2_file_sha256_path(dir.write("abc", "abc").c_str(), d, &size), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(hex(d, 32), kAbcDigest);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(tavrin_v2_file_sha256_path(dir.write("empty", "").c_str(), d, &size), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(hex(d, 32), kEmptyDigest);
  EXPECT_EQ(size, 0u);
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
