// SHA-256 (FIPS 180-4) for the file lane's digests, the file-hashing helpers
// built on it, and the HMAC / PBKDF2 primitives that the auth code reuses
// for salted password digests. No external crypto library; nothing here
// allocates on the heap.
#ifndef TAVRIN_V2_SRC_FILE_SHA256_H
#define TAVRIN_V2_SRC_FILE_SHA256_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "tavrin_runtime_v2.h"

extern "C" {

// Caller-owned running hash, usually on the stack.
typedef struct tavrin_v2_sha256_ctx_t {
  uint32_t state[8];    // H0..H7
  uint64_t bit_count;   // message bits so far, modulo 2^64
  uint8_t block[64];    // partly filled message block
  uint64_t block_fill;  // bytes held in block, 0 to 63 between calls
} tavrin_v2_sha256_ctx_t;

extern const uint32_t tavrin_v2_sha256_constants[64];

void tavrin_v2_sha256_init(tavrin_v2_sha256_ctx_t* ctx);
// A length of 0 does nothing (data may then be null).
void tavrin_v2_sha256_update(tavrin_v2_sha256_ctx_t* ctx, const void* data, size_t len);
// The compression function on one 64-byte block.
void tavrin_v2_sha256_transform(tavrin_v2_sha256_ctx_t* ctx, const uint8_t* block64);
// Pads, writes the 32-byte digest and wipes the context.
void tavrin_v2_sha256_final(tavrin_v2_sha256_ctx_t* ctx, uint8_t* out32);

}  // extern "C"

namespace tavrin::v2::file_lane {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;
// Files are hashed through one stack buffer of this size.
inline constexpr size_t kHashChunkSize = 65536;

// The compressions the hash functions can run on, slowest first.
enum class Sha256Engine : int {
  kPortable = 0,       // plain C++, every processor
  kAvx2 = 1,           // x86-64 with AVX2 and BMI2
  kShaExtensions = 2,  // x86-64 with the SHA extensions
};
inline constexpr Sha256Engine kSha256Engines[] = {Sha256Engine::kPortable, Sha256Engine::kAvx2,
                                                  Sha256Engine::kShaExtensions};

// "portable", "AVX2+BMI2" or "SHA extensions".
const char* sha256_engine_name(Sha256Engine engine);
// Whether this build and processor can run the engine (checked once).
bool sha256_engine_available(Sha256Engine engine);
// The fastest engine available, which hashing uses unless told otherwise.
Sha256Engine sha256_best_engine();
// The engine in use now.
Sha256Engine sha256_engine();
// Tests and benchmarks compare the engines: selects one for every thread and
// returns true, or returns false and changes nothing when it is not
// available. Safe while other threads hash, even in mid-message.
bool sha256_select_engine(Sha256Engine engine);

// One-shot digest of a buffer.
void sha256(const void* data, size_t len, uint8_t* out32);

// Digest and byte count of the stream's whole content, read from its start
// in 64 KiB chunks. The stop and cancel flags (either optional) are tested
// before every read: -7 when one is set. -1 for null arguments, -5 for a
// seek or read error or a size past 2^64 - 1. On failure neither output is
// written. The stream is left at its end.
tavrin_v2_status_t hash_open_file(FILE* file, uint8_t* digest32, uint64_t* size,
                                  const std::atomic<bool>* stop, const std::atomic<bool>* cancel);

// Opens the UTF-8 path read-only ("rb") and hashes it as above; -1 also for
// an empty path, -5 when it cannot be opened.
tavrin_v2_status_t hash_file_path(const char* path, uint8_t* digest32, uint64_t* size,
                                  const std::atomic<bool>* stop, const std::atomic<bool>* cancel);

// HMAC-SHA256 (RFC 2104); a key longer than one block is hashed first.
void hmac_sha256(const void* key, size_t key_len, const void* data, size_t len, uint8_t* out32);

// PBKDF2 (RFC 8018) with HMAC-SHA256 as the PRF. -1 when out is null,
// out_len is 0 or above (2^32 - 1) * 32, iterations is 0, or a non-empty
// password or salt has a null pointer.
tavrin_v2_status_t pbkdf2_hmac_sha256(const void* password, size_t password_len, const void* salt,
                                      size_t salt_len, uint32_t iterations, uint8_t* out, size_t out_len);

// Compares n bytes in time that depends only on n; true when equal.
bool constant_time_equal(const void* a, const void* b, size_t n);

// Zeroes n bytes in a way the compiler may not drop as a dead store.
void secure_wipe(void* p, size_t n);

// n bytes from the operating system's generator: 0, -1 for a null output
// with n > 0, -5 when the generator fails.
tavrin_v2_status_t random_bytes(void* out, size_t n);

}  // namespace tavrin::v2::file_lane

#endif
