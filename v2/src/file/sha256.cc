/*
 * Computes SHA-256 digests and builds file hashing, HMAC-SHA256, PBKDF2 and small byte helpers on
 * top of them. A caller initialises a context and feeds bytes through update, which buffers them
 * into 64-byte blocks and hands whole blocks to compress. compress reads the shared atomic engine
 * and dispatches to the portable, AVX2 or SHA-extension compression; all three work on the same
 * H0..H7. final pads the message, appends the bit length, writes the digest and wipes the context,
 * so a context must be initialised again before reuse. HmacKey keeps prepared inner and outer
 * contexts that hmac_sha256 and PBKDF2 copy for each MAC, and buffers derived from message bytes
 * are wiped with secure_wipe.
 */
#include "v2/src/file/sha256.h"

#include <string.h>

#include "v2/src/file/sha256_x86.h"
#include "v2/src/host/abi.h"
#include "v2/src/port/file.h"
#include "v2/src/port/random.h"

extern "C" {

// The 64 round constants K, indexed by round number. They have C linkage so that the AVX2
// compression can read the same table when it adds K into its schedule.
const uint32_t tavrin_v2_sha256_constants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

}  // extern "C"

namespace {

using tavrin::v2::file_lane::secure_wipe;

// The portable compression is arithmetic on the hashing thread's own block,
// schedule and state. The thread sanitizer's checks on its few hundred loads
// and stores a block would make that build hash at a few MB/s, so it and
// the helpers it inlines are left unchecked (they must agree, or none is
// inlined).
#if defined(__GNUC__) || defined(__clang__)
#define COMPRESSION __attribute__((no_sanitize("thread")))
#else
#define COMPRESSION
#endif

// n must lie in 1..31, because n = 0 would shift by 32, which is undefined for a 32-bit value.
// Every caller passes a constant in that range.
COMPRESSION inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Reads a big-endian word: the bytes 01 02 03 04 give 0x01020304.
COMPRESSION inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes the high half first, so the 64-bit bit count lands big-endian in bytes 56..63 of the last
// block.
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

COMPRESSION inline uint32_t big_sigma0(uint32_t a) { return rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22); }
COMPRESSION inline uint32_t big_sigma1(uint32_t e) { return rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25); }
COMPRESSION inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
COMPRESSION inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// One round. The caller rotates the roles of the eight working variables
// instead of moving their values: d becomes the new e and h the new a.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c, carried in bc.
COMPRESSION inline void one_round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                                  uint32_t g, uint32_t& h, uint32_t& bc, uint32_t k_plus_w) {
  (void)c;
  const uint32_t ab = a ^ b;
  // Ch(e, f, g) is written as g ^ (e & (f ^ g)): where e has a 1 bit this picks f's bit, and
  // elsewhere g's. h now holds T1.
  h += k_plus_w + big_sigma1(e) + (g ^ (e & (f ^ g)));
  d += h;
  // d already received T1, which makes it the new e. Adding Sigma0(a) + Maj turns h into T1 + T2,
  // the new a.
  h += big_sigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

// The FIPS 180-4 compression on count consecutive blocks, in plain C++. The
// rounds are unrolled, so that the schedule's sixteen-word window is indexed
// by constants and the working variables stay in registers.
COMPRESSION void compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  const uint32_t* k = tavrin_v2_sha256_constants;
  uint32_t h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3];
  uint32_t h4 = state[4], h5 = state[5], h6 = state[6], h7 = state[7];
  uint32_t w[16];
  for (; count > 0; --count, blocks += 64) {
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
    // Seeds the carried b ^ c, because the first round has no previous round to supply it.
    uint32_t bc = b ^ c;
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
#pragma GCC unroll 8
    // Each pass makes eight role-rotating calls, so after a pass every variable is back in its
    // starting role and the next pass can use the same call pattern.
    for (int t = 0; t < 64; t += 8) {
      if (t >= 16) {
        // W[t..t+7] in place of the words sixteen before them.
#pragma GCC unroll 8
        for (int i = t; i < t + 8; ++i) {
          // w is a ring of sixteen words, and w[i & 15] holds W[i - 16] before this update. For i
          // = 16 it computes W[0] + sigma0(W[1]) + W[9] + sigma1(W[14]), which is W[16].
          w[i & 15] += small_sigma0(w[(i - 15) & 15]) + w[(i - 7) & 15] + small_sigma1(w[(i - 2) & 15]);
        }
      }
      one_round(a, b, c, d, e, f, g, h, bc, k[t] + w[t & 15]);
      one_round(h, a, b, c, d, e, f, g, bc, k[t + 1] + w[(t + 1) & 15]);
      one_round(g, h, a, b, c, d, e, f, bc, k[t + 2] + w[(t + 2) & 15]);
      one_round(f, g, h, a, b, c, d, e, bc, k[t + 3] + w[(t + 3) & 15]);
      one_round(e, f, g, h, a, b, c, d, bc, k[t + 4] + w[(t + 4) & 15]);
      one_round(d, e, f, g, h, a, b, c, bc, k[t + 5] + w[(t + 5) & 15]);
      one_round(c, d, e, f, g, h, a, b, bc, k[t + 6] + w[(t + 6) & 15]);
      one_round(b, c, d, e, f, g, h, a, bc, k[t + 7] + w[(t + 7) & 15]);
    }
    // Feed-forward: each block's result is added into the chaining value before the next block
    // starts.
    h0 += a, h1 += b, h2 += c, h3 += d, h4 += e, h5 += f, h6 += g, h7 += h;
  }
  state[0] = h0, state[1] = h1, state[2] = h2, state[3] = h3;
  state[4] = h4, state[5] = h5, state[6] = h6, state[7] = h7;
  // The schedule is derived from message bytes, which may be a key.
  secure_wipe(w, sizeof(w));
}

using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

using tavrin::v2::file_lane::Sha256Engine;

// Any engine value other than the two accelerated ones falls through to the portable compression.
CompressFn compress_of(Sha256Engine engine) {
  switch (engine) {
    case Sha256Engine::kShaExtensions:
      return tavrin::v2::file_lane::sha256_x86_compress;
    case Sha256Engine::kAvx2:
      return tavrin::v2::file_lane::sha256_avx2_compress;
    case Sha256Engine::kPortable:
      break;
  }
  return compress_portable;
}

// The engine in use, the best one unless a test or benchmark chose another.
// Every engine works on the same H0..H7, so a switch between them is safe
// even in mid-message.
std::atomic<Sha256Engine>& active_engine() {
  // A function-local static is initialised once on first use, even with several threads, so the
  // processor check runs only once.
  static std::atomic<Sha256Engine> engine{tavrin::v2::file_lane::sha256_best_engine()};
  return engine;
}

inline void compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
  // A relaxed load is enough here, because the value only picks a function and every engine reads
  // and writes only the state that is passed to it.
  compress_of(active_engine().load(std::memory_order_relaxed))(state, blocks, count);
}

}  // namespace

extern "C" {

void tavrin_v2_sha256_init(tavrin_v2_sha256_ctx_t* ctx) {
  static const uint32_t initial_state[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  // The FIPS 180-4 initial hash value H(0).
  memcpy(ctx->state, initial_state, sizeof(initial_state));
  ctx->bit_count = 0;
  ctx->block_fill = 0;
}

// Changes only state. bit_count and block_fill are left alone, so mixing calls to this with update
// would desynchronise them.
void tavrin_v2_sha256_transform(tavrin_v2_sha256_ctx_t* ctx, const uint8_t* block64) {
  compress(ctx->state, block64, 1);
}

void tavrin_v2_sha256_update(tavrin_v2_sha256_ctx_t* ctx, const void* data, size_t len) {
  if (len == 0) return;
  // The count wraps modulo 2^64, the width of the length field in the padding.
  ctx->bit_count += static_cast<uint64_t>(len) * 8u;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Top up a partly filled block first.
  if (ctx->block_fill > 0) {
    // For example, with block_fill 60 and len 10: take is 4, the block completes and is
    // compressed, and 6 bytes go on to the steps below.
    size_t take = 64 - static_cast<size_t>(ctx->block_fill);
    if (take > len) take = len;
    memcpy(ctx->block + ctx->block_fill, in, take);
    ctx->block_fill += take;
    in += take;
    len -= take;
    // The input ran out before the block filled, so it stays buffered for a later call.
    if (ctx->block_fill < 64) return;
    compress(ctx->state, ctx->block, 1);
    ctx->block_fill = 0;
  }
  // Whole blocks straight from the input, in one call, so the compression
  // keeps its state in registers across them.
  const size_t whole = len / 64;
  if (whole > 0) {
    compress(ctx->state, in, whole);
    in += whole * 64;
    len -= whole * 64;
  }
  // Fewer than 64 bytes remain and the buffer is empty, so they go to its start.
  if (len > 0) {
    memcpy(ctx->block, in, len);
    ctx->block_fill = len;
  }
}

void tavrin_v2_sha256_final(tavrin_v2_sha256_ctx_t* ctx, uint8_t* out32) {
  // block_fill is at most 63 between calls, so this index is in range; afterwards it is 1..64.
  ctx->block[ctx->block_fill++] = 0x80;
  // If the 8-byte length no longer fits, it needs a second block. With 60 bytes held, the 0x80
  // makes 61; the block is zeroed up to 64 and compressed, and a block of zeros plus the length
  // follows. With 55 bytes held, everything fits in one block.
  if (ctx->block_fill > 56) {
    memset(ctx->block + ctx->block_fill, 0, 64 - ctx->block_fill);
    tavrin_v2_sha256_transform(ctx, ctx->block);
    ctx->block_fill = 0;
  }
  memset(ctx->block + ctx->block_fill, 0, 56 - ctx->block_fill);
  store_be64(ctx->block + 56, ctx->bit_count);
  tavrin_v2_sha256_transform(ctx, ctx->block);
  // The digest is H0..H7, each stored big-endian.
  for (int i = 0; i < 8; ++i) store_be32(out32 + 4 * i, ctx->state[i]);
  // Leaves the context all zero, so it must be initialised again before reuse.
  tavrin::v2::file_lane::secure_wipe(ctx, sizeof(*ctx));
}

}  // extern "C"

namespace tavrin::v2::file_lane {

namespace {

// A null flag means no stop or cancel was requested.
bool flag_set(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// HMAC with the keyed inner and outer states computed once, so that PBKDF2
// pays two compressions per iteration instead of four.
struct HmacKey {
  tavrin_v2_sha256_ctx_t inner;
  tavrin_v2_sha256_ctx_t outer;

  // A key longer than one block is replaced by its 32-byte digest; either form is zero-padded to
  // 64 bytes. A key_len of 0 never reads key.
  HmacKey(const void* key, size_t key_len) {
    uint8_t block[kSha256BlockSize] = {};
    if (key_len > kSha256BlockSize) {
      sha256(key, key_len, block);
    } else if (key_len > 0) {
      memcpy(block, key, key_len);
    }
    uint8_t pad[kSha256BlockSize];
    for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    tavrin_v2_sha256_init(&inner);
    // Exactly one block goes in, so the state is compressed and block_fill is 0: a copy of this
    // context is ready to take the message.
    tavrin_v2_sha256_update(&inner, pad, sizeof(pad));
    for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    tavrin_v2_sha256_init(&outer);
    tavrin_v2_sha256_update(&outer, pad, sizeof(pad));
    secure_wipe(block, sizeof(block));
    secure_wipe(pad, sizeof(pad));
  }
  ~HmacKey() {
    secure_wipe(&inner, sizeof(inner));
    secure_wipe(&outer, sizeof(outer));
  }
  // Copying is disabled, since a copy would hold its own keyed states.
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // Starts a MAC: the caller feeds the message into *ctx, then calls finish.
  void begin(tavrin_v2_sha256_ctx_t* ctx) const { *ctx = inner; }
  // Finishes the inner hash, then runs the outer hash over the 32-byte inner digest. ctx must come
  // from begin plus updates, and it ends wiped by the final call.
  void finish(tavrin_v2_sha256_ctx_t* ctx, uint8_t* out32) const {
    uint8_t inner_digest[kSha256DigestSize];
    tavrin_v2_sha256_final(ctx, inner_digest);
    *ctx = outer;
    tavrin_v2_sha256_update(ctx, inner_digest, sizeof(inner_digest));
    tavrin_v2_sha256_final(ctx, out32);
    secure_wipe(inner_digest, sizeof(inner_digest));
  }
};

}  // namespace

const char* sha256_engine_name(Sha256Engine engine) {
  switch (engine) {
    case Sha256Engine::kShaExtensions:
      return "SHA extensions";
    case Sha256Engine::kAvx2:
      return "AVX2+BMI2";
    case Sha256Engine::kPortable:
      break;
  }
  return "portable";
}

bool sha256_engine_available(Sha256Engine engine) {
  // Both checks run once, on first call, and are cached.
  static const bool sha_extensions = sha256_x86_supported();
  static const bool avx2 = sha256_avx2_supported();
  switch (engine) {
    case Sha256Engine::kShaExtensions:
      return sha_extensions;
    case Sha256Engine::kAvx2:
      return avx2;
    case Sha256Engine::kPortable:
      return true;
  }
  return false;
}

Sha256Engine sha256_best_engine() {
  // Tries the engines fastest first.
  if (sha256_engine_available(Sha256Engine::kShaExtensions)) return Sha256Engine::kShaExtensions;
  if (sha256_engine_available(Sha256Engine::kAvx2)) return Sha256Engine::kAvx2;
  return Sha256Engine::kPortable;
}

Sha256Engine sha256_engine() { return active_engine().load(std::memory_order_relaxed); }

bool sha256_select_engine(Sha256Engine engine) {
  if (!sha256_engine_available(engine)) return false;
  // A thread that is already hashing picks up the new engine at its next compress call; this is
  // valid in mid-message because every engine shares the state format.
  active_engine().store(engine, std::memory_order_relaxed);
  return true;
}

void sha256(const void* data, size_t len, uint8_t* out32) {
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  tavrin_v2_sha256_update(&ctx, data, len);
  tavrin_v2_sha256_final(&ctx, out32);
}

tavrin_v2_status_t hash_open_file(FILE* file, uint8_t* digest32, uint64_t* size, const std::atomic<bool>* stop,
                                  const std::atomic<bool>* cancel) {
  if (file == nullptr || digest32 == nullptr || size == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  // Hashing always starts from the stream's beginning, whatever the current position.
  if (!port::seek_file(file, 0, SEEK_SET)) return TAVRIN_V2_STATUS_IO;
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  uint8_t buffer[kHashChunkSize];
  uint64_t total = 0;
  tavrin_v2_status_t status = TAVRIN_V2_STATUS_OK;
  for (;;) {
    // The flags are tested before every read, so a stop or cancel takes effect within one 64 KiB
    // chunk.
    if (flag_set(stop) || flag_set(cancel)) {
      status = TAVRIN_V2_STATUS_CLOSED;
      break;
    }
    const size_t got = fread(buffer, 1, sizeof(buffer), file);
    if (got == 0) break;
    // Rejects a byte total that would wrap past 2^64 - 1.
    if (total > UINT64_MAX - got) {
      status = TAVRIN_V2_STATUS_IO;
      break;
    }
    total += got;
    tavrin_v2_sha256_update(&ctx, buffer, got);
    // A short read means end of file or an error; the ferror check below tells them apart.
    if (got < sizeof(buffer)) break;
  }
  if (status == TAVRIN_V2_STATUS_OK && ferror(file)) status = TAVRIN_V2_STATUS_IO;
  // On failure the context is wiped without finalising, and neither output is written.
  if (status != TAVRIN_V2_STATUS_OK) {
    secure_wipe(&ctx, sizeof(ctx));
    return status;
  }
  tavrin_v2_sha256_final(&ctx, digest32);
  *size = total;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t hash_file_path(const char* path, uint8_t* digest32, uint64_t* size, const std::atomic<bool>* stop,
                                  const std::atomic<bool>* cancel) {
  if (path == nullptr || path[0] == '\0' || digest32 == nullptr || size == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  FILE* file = port::open_file(path, port::FileOpenMode::kRead);
  if (file == nullptr) return TAVRIN_V2_STATUS_IO;
  const tavrin_v2_status_t status = hash_open_file(file, digest32, size, stop, cancel);
  // The file is closed whatever status hashing returned.
  fclose(file);
  return status;
}

void hmac_sha256(const void* key, size_t key_len, const void* data, size_t len, uint8_t* out32) {
  const HmacKey keyed(key, key_len);
  tavrin_v2_sha256_ctx_t ctx;
  keyed.begin(&ctx);
  tavrin_v2_sha256_update(&ctx, data, len);
  keyed.finish(&ctx, out32);
}

tavrin_v2_status_t pbkdf2_hmac_sha256(const void* password, size_t password_len, const void* salt, size_t salt_len,
                                      uint32_t iterations, uint8_t* out, size_t out_len) {
  // The block index is 32 bits, so at most 2^32 - 1 blocks of 32 bytes can be produced.
  constexpr uint64_t kMaxOut = uint64_t{0xffffffffu} * kSha256DigestSize;
  if (out == nullptr || out_len == 0 || static_cast<uint64_t>(out_len) > kMaxOut || iterations == 0 ||
      (password == nullptr && password_len > 0) || (salt == nullptr && salt_len > 0)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const HmacKey keyed(password, password_len);
  tavrin_v2_sha256_ctx_t ctx;
  uint8_t u[kSha256DigestSize];
  uint8_t t[kSha256DigestSize];
  uint32_t block_index = 1;
  // Blocks are numbered from 1. For example, an out_len of 40 runs two blocks, and the second
  // contributes only 8 bytes.
  for (size_t done = 0; done < out_len; done += kSha256DigestSize, ++block_index) {
    uint8_t index_be[4];
    store_be32(index_be, block_index);
    keyed.begin(&ctx);
    tavrin_v2_sha256_update(&ctx, salt, salt_len);
    tavrin_v2_sha256_update(&ctx, index_be, sizeof(index_be));
    keyed.finish(&ctx, u);
    memcpy(t, u, sizeof(t));
    // U1 was computed above, so iterations - 1 more MACs follow, each fed the previous U and XORed
    // into T.
    for (uint32_t i = 1; i < iterations; ++i) {
      keyed.begin(&ctx);
      tavrin_v2_sha256_update(&ctx, u, sizeof(u));
      keyed.finish(&ctx, u);
      for (size_t j = 0; j < sizeof(t); ++j) t[j] ^= u[j];
    }
    const size_t take = out_len - done < kSha256DigestSize ? out_len - done : kSha256DigestSize;
    memcpy(out + done, t, take);
  }
  secure_wipe(u, sizeof(u));
  secure_wipe(t, sizeof(t));
  return TAVRIN_V2_STATUS_OK;
}

bool constant_time_equal(const void* a, const void* b, size_t n) {
  // Volatile reads keep every byte load, and the OR accumulator has no early exit, so the time
  // depends only on n.
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

void secure_wipe(void* p, size_t n) {
  // Null or zero length does nothing.
  if (p == nullptr || n == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  memset(p, 0, n);
  // The barrier makes the stores observable, so they are not dropped as dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  // Volatile stores must each be performed, so the zeroing cannot be dropped as dead.
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) bytes[i] = 0;
#endif
}

tavrin_v2_status_t random_bytes(void* out, size_t n) {
  // A zero-length request succeeds even with a null out.
  if (n == 0) return TAVRIN_V2_STATUS_OK;
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return port::system_random(out, n) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
}

}  // namespace tavrin::v2::file_lane

extern "C" TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_sha256_path(const char* path, uint8_t* digest32,
                                                                       uint64_t* size) {
  // Passes null stop and cancel flags, so callers through this C entry point cannot interrupt the
  // hash.
  return tavrin::v2::c_boundary(
      [&] { return tavrin::v2::file_lane::hash_file_path(path, digest32, size, nullptr, nullptr); });
}
