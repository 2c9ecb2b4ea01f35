// Receive storage of the file lane: bytes arrive in a staging file beside
// the destination, and a 152-byte checkpoint record beside the staging file
// states durably how many leading staging bytes are committed. A later
// receive of the same transfer resumes from there; a verified file is
// renamed onto the destination.
//
// The functions hold no state and take no lock: the lane lets only one
// thread work on one transfer's storage at a time.
#ifndef TAVRIN_V2_SRC_FILE_STORAGE_H
#define TAVRIN_V2_SRC_FILE_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tavrin_runtime_v2.h"

namespace tavrin::v2::file_lane {

// File names derived from the destination path D: D + ".tavrin-part" is
// the staging file, staging + ".checkpoint" the record, record + ".tmp" the
// record being written.
inline constexpr char kStagingSuffix[] = ".tavrin-part";
inline constexpr char kCheckpointSuffix[] = ".checkpoint";
inline constexpr char kCheckpointTempSuffix[] = ".tmp";

// Checkpoint record, little-endian:
//   0 magic "FLJ1" | 4 version u16 | 6 id length u16 | 8 file size u64 |
//   16 committed u64 | 24 file SHA-256 | 56 id, zero padded to 64 bytes |
//   120 SHA-256 of bytes 0..119
inline constexpr size_t kCheckpointRecordSize = 152;
inline constexpr size_t kCheckpointDigestedSize = 120;
inline constexpr uint32_t kCheckpointMagic = 0x314A4C46u;
inline constexpr uint16_t kCheckpointVersion = 1;
inline constexpr size_t kMaxTransferIdBytes = 64;

// What the lane knows of one receive.
struct ReceiveStorageSpec {
  std::string transfer_id;       // 1 to 64 bytes
  std::string destination_path;  // UTF-8
  std::string staging_path;
  std::string checkpoint_path;
  uint64_t file_size = 0;  // expected size, not 0
  uint8_t sha256[32] = {};  // expected digest
};

struct PrepareStorageResult {
  uint64_t committed_offset = 0;   // leading staging bytes that are durable
  bool already_published = false;  // the destination holds the expected file
};

std::string staging_path_for(const std::string& destination_path);
std::string checkpoint_path_for(const std::string& staging_path);

// A stream for the UTF-8 path: update opens an existing file read-write
// ("r+b"); otherwise create makes or truncates one read-write ("w+b");
// neither opens read-only ("rb"). Null on any failure.
FILE* open_file_utf8(const char* path, bool update, bool create) noexcept;

// Positions the stream `offset` bytes from its start; false for a null
// stream or an offset above INT64_MAX.
bool seek_file(FILE* file, uint64_t offset) noexcept;

// Resumes from a valid checkpoint whose bytes the staging file still holds,
// or starts over from 0; drops staging bytes no checkpoint covers and
// writes a fresh record. Recognises an earlier receive that was published
// but whose record was not yet removed. -1 for a null result or a file size
// of 0; -3 while a running receive holds the staging file; -5 with a text
// on storage failures, a link in the staging file's place among them.
tavrin_v2_status_t prepare_receive_storage(const ReceiveStorageSpec& spec, PrepareStorageResult* result,
                                           char* text, size_t text_size) noexcept;

// Opens the existing staging file for a receive and holds it until the
// stream is closed: never through a link, only a regular file, and not
// while another receive (in any lane or process) holds it, which is -3.
// Other failures are -5 with a text.
tavrin_v2_status_t open_receive_staging(const ReceiveStorageSpec& spec, FILE** staging, char* text,
                                        size_t text_size) noexcept;

// Forces the open staging stream to disk, then records `committed` durably.
// -1 for a null stream or `committed` above the size (nothing written).
tavrin_v2_status_t checkpoint_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, uint64_t committed,
                                              char* text, size_t text_size) noexcept;

// Empties the staging file and records offset 0 (after a digest mismatch):
// the held stream's file, or the one the path names.
tavrin_v2_status_t reset_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, char* text,
                                         size_t text_size) noexcept;
tavrin_v2_status_t reset_receive_storage(const ReceiveStorageSpec& spec, char* text, size_t text_size) noexcept;

// Puts the held staging file at the destination (replacing it), then
// removes the record. Only the very file the stream holds is published,
// and only while the staging path names it and it holds the announced
// size; otherwise nothing is published and the result is -5. The second
// form holds the file the staging path names first.
tavrin_v2_status_t publish_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, char* text,
                                           size_t text_size) noexcept;
tavrin_v2_status_t publish_receive_storage(const ReceiveStorageSpec& spec, char* text, size_t text_size) noexcept;

// Builds the record for `committed` into out; false when the id is empty or
// longer than 64 bytes, or `committed` is above the size.
bool encode_checkpoint_record(const ReceiveStorageSpec& spec, uint64_t committed,
                              uint8_t out[kCheckpointRecordSize]) noexcept;

// True when `len` bytes form a record that matches `spec`; *committed gets
// its committed offset.
bool decode_checkpoint_record(const ReceiveStorageSpec& spec, const uint8_t* bytes, size_t len,
                              uint64_t* committed) noexcept;

// Writes the record through the temporary file, forces it, renames it onto
// the record path and syncs the directory. A link or anything but a
// regular file in the temporary file's place is refused (false, and
// *refused set when given).
bool write_checkpoint(const ReceiveStorageSpec& spec, uint64_t committed, bool* refused = nullptr) noexcept;

// Forces the directory holding `path` ("/" or "." when it has no other) to
// stable storage.
bool sync_parent_directory(const std::string& path) noexcept;

}  // namespace tavrin::v2::file_lane

#endif
