/*
 * Keeps the staging file and checkpoint record of one receive consistent across crashes.
 * prepare_receive_storage reads any earlier record, holds the staging file, cuts it to the offset
 * that record proves and writes a fresh record. checkpoint_receive_storage forces new staging
 * bytes before it installs a record that covers them. reset_receive_storage empties both, and
 * publish_receive_storage renames the verified staging file onto the destination and drops the
 * record. Each record is written to a temporary file, forced, renamed over the record path, and
 * then its directory is synced, so a crash leaves either the old record or the new one.
 */
#include "v2/src/file/storage.h"

#include <stdio.h>
#include <string.h>

#include <limits>
#include <string>
#include <thread>

#include "v2/src/file/sha256.h"
#include "v2/src/port/file.h"

namespace tavrin::v2::file_lane {

namespace {

// Texts that fail copies into the caller's buffer; each names the step that failed.
constexpr char kStagingUnavailable[] = "staging file is unavailable";
constexpr char kStagingResetFailed[] = "staging file reset failed";
constexpr char kCheckpointInitFailed[] = "durable checkpoint initialization failed";
constexpr char kStagingSyncFailed[] = "staging file sync failed";
constexpr char kCheckpointPublishFailed[] = "durable checkpoint publication failed";
constexpr char kResetCheckpointFailed[] = "reset checkpoint publication failed";
constexpr char kPublishFailed[] = "atomic destination publication failed";
constexpr char kStagingOpenFailed[] = "staging file open failed";
constexpr char kStagingBusy[] = "staging file is in use by another receive";
constexpr char kStagingNotRegular[] = "staging file is a link or not a regular file";
constexpr char kCheckpointTempNotRegular[] = "checkpoint temporary file is a link or not a regular file";
constexpr char kStagingChanged[] = "staging file changed before publication";

// Field offsets within the record. The id runs from 56 up to 120, which is the 64 bytes of
// kMaxTransferIdBytes, and kOffRecordDigest equals kCheckpointDigestedSize, so the trailing digest
// covers every field before it, padding included.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffIdLength = 6;
constexpr size_t kOffFileSize = 8;
constexpr size_t kOffCommitted = 16;
constexpr size_t kOffFileDigest = 24;
constexpr size_t kOffId = 56;
constexpr size_t kOffRecordDigest = 120;

// Copies message into text only when a buffer is given, cut to text_size - 1 characters plus the
// terminator, and returns status (IO unless stated) so callers can return it directly.
tavrin_v2_status_t fail(char* text, size_t text_size, const char* message,
                        tavrin_v2_status_t status = TAVRIN_V2_STATUS_IO) {
  if (text != nullptr && text_size != 0) snprintf(text, text_size, "%s", message);
  return status;
}

// Writes the low `width` bytes of value, least significant first: 0x0102 with width 2 becomes 02
// 01. Higher bytes are dropped, so callers range-check first, as encode does for the id length.
void put_le(uint8_t* p, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Inverse of put_le: p[0] is the lowest byte, so 02 01 reads back as 0x0102.
uint64_t get_le(const uint8_t* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// A missing, unreadable or invalid record only means there is nothing to
// resume from.
bool read_checkpoint(const ReceiveStorageSpec& spec, uint64_t* committed) {
  // No error out-parameter: every reason the open fails means the same thing here, no resume.
  FILE* file = port::open_lane_file(spec.checkpoint_path.c_str(), port::LaneFileOpen::kRead, false, nullptr);
  if (file == nullptr) return false;
  // One byte more than a record, so that a longer file is told apart.
  uint8_t bytes[kCheckpointRecordSize + 1];
  // A 152-byte file gives got == 152. A shorter file, or one with extra bytes (got == 153), fails
  // decode's exact length check.
  const size_t got = fread(bytes, 1, sizeof(bytes), file);
  const bool read_error = ferror(file) != 0;
  fclose(file);
  // ferror separates a read error from end of file, which fread alone reports the same way.
  if (read_error) return false;
  return decode_checkpoint_record(spec, bytes, got, committed);
}

// Measures the stream by seeking to its end and then back, so the caller's position is kept; false
// as soon as any seek or tell fails.
bool file_length(FILE* file, uint64_t* length) {
  int64_t position = 0;
  int64_t end = 0;
  if (!port::tell_file(file, &position)) return false;
  if (!port::seek_file(file, 0, SEEK_END)) return false;
  if (!port::tell_file(file, &end)) return false;
  if (!port::seek_file(file, position, SEEK_SET)) return false;
  *length = static_cast<uint64_t>(end);
  return true;
}

// Flush, cut to `length`, flush, force.
bool truncate_durably(FILE* file, uint64_t length) {
  // The first flush pushes buffered writes out before the cut, so none lands past the new end. The
  // force makes the new length durable. The && chain stops at the first failing step.
  return fflush(file) == 0 && port::truncate_file(file, length) && fflush(file) == 0 && port::force_file(file);
}

// True only when the destination opens read-only, hashes without error, and matches both the
// expected size and the digest. An empty path is rejected before any open.
bool destination_holds_expected(const ReceiveStorageSpec& spec) {
  if (spec.destination_path.empty()) return false;
  FILE* file = open_file_utf8(spec.destination_path.c_str(), false, false);
  if (file == nullptr) return false;
  uint8_t digest[kSha256DigestSize];
  uint64_t size = 0;
  const tavrin_v2_status_t status = hash_open_file(file, digest, &size, nullptr, nullptr);
  fclose(file);
  return status == TAVRIN_V2_STATUS_OK && size == spec.file_size &&
         memcmp(digest, spec.sha256, kSha256DigestSize) == 0;
}

// Writes and forces the record into the temporary file; it is no record yet
// until install_checkpoint renames it over the old one. A failure removes
// the temporary file.
bool write_checkpoint_temp(const ReceiveStorageSpec& spec, uint64_t committed, std::string* temp, bool* refused) {
  *refused = false;
  // Encoding comes before any disk access, so an invalid spec creates no temporary file.
  uint8_t record[kCheckpointRecordSize];
  if (!encode_checkpoint_record(spec, committed, record)) return false;
  // An empty record path would put the temporary file in the working
  // directory.
  if (spec.checkpoint_path.empty()) return false;
  *temp = spec.checkpoint_path + kCheckpointTempSuffix;
  port::LaneFileError error = port::LaneFileError::kNone;
  // kCreateNew is tried first. Only an existing file (kExists) is reopened; any other error falls
  // through to the null check.
  FILE* file = port::open_lane_file(temp->c_str(), port::LaneFileOpen::kCreateNew, false, &error);
  bool ok = file != nullptr;
  if (file == nullptr && error == port::LaneFileError::kExists) {
    // A temporary file left by a crash is written over; a link is not.
    file = port::open_lane_file(temp->c_str(), port::LaneFileOpen::kExisting, false, &error);
    // Truncation matters when the leftover is longer than a record: overwriting alone would keep
    // its tail, and read_checkpoint would later reject the 153 bytes it reads.
    ok = file != nullptr && port::truncate_file(file, 0);
  }
  if (file == nullptr) {
    *refused = error == port::LaneFileError::kNotRegular;
    return false;
  }
  // Forced before the file is closed, so a later rename installs content that is already durable.
  ok = ok && fwrite(record, 1, sizeof(record), file) == sizeof(record) && fflush(file) == 0 && port::force_file(file);
  if (fclose(file) != 0) ok = false;
  // Any failure, including a failed fclose, removes the temporary file so no partial record stays
  // beside the real one.
  if (!ok) (void)port::remove_file_utf8(*temp);
  return ok;
}

// The rename replaces the old record atomically: a crash before it leaves
// the previous record in force.
bool install_checkpoint(const ReceiveStorageSpec& spec, const std::string& temp) {
  // On a failed rename the old record stays in force and the temporary file is removed.
  if (!port::replace_file_utf8(temp, spec.checkpoint_path)) {
    (void)port::remove_file_utf8(temp);
    return false;
  }
  // The directory sync makes the rename itself durable. A false here leaves the new record in
  // place, but perhaps not yet durable.
  return sync_parent_directory(spec.checkpoint_path);
}

}  // namespace

std::string staging_path_for(const std::string& destination_path) { return destination_path + kStagingSuffix; }

std::string checkpoint_path_for(const std::string& staging_path) { return staging_path + kCheckpointSuffix; }

// update wins over create; with both false the stream is read-only.
FILE* open_file_utf8(const char* path, bool update, bool create) noexcept {
  const port::FileOpenMode mode =
      update ? port::FileOpenMode::kUpdate : (create ? port::FileOpenMode::kCreate : port::FileOpenMode::kRead);
  return port::open_file(path, mode);
}

// port::seek_file takes a signed offset, so larger values are refused instead of wrapping
// negative.
bool seek_file(FILE* file, uint64_t offset) noexcept {
  if (file == nullptr || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  return port::seek_file(file, static_cast<int64_t>(offset), SEEK_SET);
}

bool encode_checkpoint_record(const ReceiveStorageSpec& spec, uint64_t committed,
                              uint8_t out[kCheckpointRecordSize]) noexcept {
  const size_t id_length = spec.transfer_id.size();
  // committed == file_size is allowed and marks a fully received file.
  if (id_length == 0 || id_length > kMaxTransferIdBytes || committed > spec.file_size) return false;
  // Zeroing first makes the id padding and unused bytes fixed, so the same spec and offset always
  // give the same digest.
  memset(out, 0, kCheckpointRecordSize);
  put_le(out + kOffMagic, kCheckpointMagic, 4);
  put_le(out + kOffVersion, kCheckpointVersion, 2);
  put_le(out + kOffIdLength, id_length, 2);
  put_le(out + kOffFileSize, spec.file_size, 8);
  put_le(out + kOffCommitted, committed, 8);
  memcpy(out + kOffFileDigest, spec.sha256, kSha256DigestSize);
  memcpy(out + kOffId, spec.transfer_id.data(), id_length);
  // Hashes bytes 0..119 and stores the result at 120..151, after every other field is in place.
  sha256(out, kCheckpointDigestedSize, out + kOffRecordDigest);
  return true;
}

bool decode_checkpoint_record(const ReceiveStorageSpec& spec, const uint8_t* bytes, size_t len,
                              uint64_t* committed) noexcept {
  // Checks run from cheapest to costliest: length, magic, version, id, size and file digest
  // against spec, then the record digest. A record of another transfer, or one for other content,
  // is never used.
  if (bytes == nullptr || committed == nullptr || len != kCheckpointRecordSize) return false;
  if (get_le(bytes + kOffMagic, 4) != kCheckpointMagic) return false;
  if (get_le(bytes + kOffVersion, 2) != kCheckpointVersion) return false;
  const uint64_t id_length = get_le(bytes + kOffIdLength, 2);
  if (id_length == 0 || id_length > kMaxTransferIdBytes) return false;
  if (id_length != spec.transfer_id.size() || memcmp(bytes + kOffId, spec.transfer_id.data(), id_length) != 0) {
    return false;
  }
  const uint64_t file_size = get_le(bytes + kOffFileSize, 8);
  if (file_size != spec.file_size) return false;
  if (memcmp(bytes + kOffFileDigest, spec.sha256, kSha256DigestSize) != 0) return false;
  uint8_t digest[kSha256DigestSize];
  sha256(bytes, kCheckpointDigestedSize, digest);
  if (memcmp(digest, bytes + kOffRecordDigest, kSha256DigestSize) != 0) return false;
  const uint64_t stored = get_le(bytes + kOffCommitted, 8);
  // A committed offset above the size is rejected even when the digest matches.
  if (stored > file_size) return false;
  *committed = stored;
  return true;
}

// refused is optional; a local flag stands in so the helper can always write through it.
bool write_checkpoint(const ReceiveStorageSpec& spec, uint64_t committed, bool* refused) noexcept {
  bool refused_here = false;
  if (refused == nullptr) refused = &refused_here;
  *refused = false;
  try {
    std::string temp;
    // The catch covers allocation failures while the temporary path is built.
    return write_checkpoint_temp(spec, committed, &temp, refused) && install_checkpoint(spec, temp);
  } catch (...) {
    return false;
  }
}

// Examples: "a/b.txt" syncs "a", "/x" syncs "/", and "x" syncs ".". Only '/' counts as a
// separator.
bool sync_parent_directory(const std::string& path) noexcept {
  try {
    const size_t slash = path.rfind('/');
    std::string directory;
    if (slash == std::string::npos) {
      directory = ".";
    } else if (slash == 0) {
      directory = "/";
    } else {
      directory = path.substr(0, slash);
    }
    return port::sync_directory(directory.c_str());
  } catch (...) {
    return false;
  }
}

tavrin_v2_status_t checkpoint_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, uint64_t committed,
                                              char* text, size_t text_size) noexcept {
  if (staging == nullptr || committed > spec.file_size) return TAVRIN_V2_STATUS_INVALID_ARG;
  // The stdio buffer must reach the operating system before force_file can make it durable.
  if (fflush(staging) != 0) return fail(text, text_size, kStagingSyncFailed);
  // The two forces overlap: the temporary file is no record until it is
  // renamed, and the rename waits for the staging bytes, so they still
  // become durable before a record that covers them.
  bool temp_ok = false;
  bool refused = false;
  std::string temp;
  std::thread writer;
  try {
    // The temporary record is written and forced on this thread while the staging file is forced
    // below. The lambda captures by reference, so temp_ok, temp and refused are read only after
    // join.
    writer = std::thread([&]() noexcept {
      try {
        temp_ok = write_checkpoint_temp(spec, committed, &temp, &refused);
      } catch (...) {
      }
    });
  } catch (...) {
  }
  const bool staging_ok = port::force_file(staging);
  // If the thread could not be started, the temporary record is written here, and only after the
  // staging force has succeeded.
  if (writer.joinable()) {
    writer.join();
  } else if (staging_ok) {
    try {
      temp_ok = write_checkpoint_temp(spec, committed, &temp, &refused);
    } catch (...) {
    }
  }
  // A failed staging force discards the temporary record, so no record claims bytes that may not
  // be on disk.
  if (!staging_ok) {
    if (temp_ok) (void)port::remove_file_utf8(temp);
    return fail(text, text_size, kStagingSyncFailed);
  }
  bool installed = false;
  try {
    // Installation waits for both forces; this rename is the moment the new offset takes effect.
    installed = temp_ok && install_checkpoint(spec, temp);
  } catch (...) {
  }
  if (!installed) return fail(text, text_size, refused ? kCheckpointTempNotRegular : kCheckpointPublishFailed);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t open_receive_staging(const ReceiveStorageSpec& spec, FILE** staging, char* text,
                                        size_t text_size) noexcept {
  // Opens with the same hold flag that prepare and reset use. kBusy means another receive holds
  // the file and is reported as BAD_STATE.
  if (staging == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  port::LaneFileError error = port::LaneFileError::kNone;
  *staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kExisting, true, &error);
  if (*staging != nullptr) return TAVRIN_V2_STATUS_OK;
  if (error == port::LaneFileError::kBusy) return fail(text, text_size, kStagingBusy, TAVRIN_V2_STATUS_BAD_STATE);
  return fail(text, text_size, error == port::LaneFileError::kNotRegular ? kStagingNotRegular : kStagingOpenFailed);
}

tavrin_v2_status_t prepare_receive_storage(const ReceiveStorageSpec& spec, PrepareStorageResult* result, char* text,
                                           size_t text_size) noexcept {
  // A file size of 0 is rejected, so a complete record always covers at least one byte.
  if (result == nullptr || spec.file_size == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  *result = PrepareStorageResult{};

  uint64_t candidate = 0;
  const bool usable = read_checkpoint(spec, &candidate);
  // Any unusable record resets the candidate to 0.
  if (!usable) candidate = 0;

  // Held from here to the new record, so that no receive elsewhere writes
  // the file while it is cut, and none that runs has it cut under it.
  port::LaneFileError error = port::LaneFileError::kNone;
  FILE* staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kExisting, true, &error);
  if (staging == nullptr) {
    if (error == port::LaneFileError::kBusy) return fail(text, text_size, kStagingBusy, TAVRIN_V2_STATUS_BAD_STATE);
    if (error == port::LaneFileError::kNotRegular) return fail(text, text_size, kStagingNotRegular);
    // Only a missing staging file goes on; every other error fails here.
    if (error != port::LaneFileError::kMissing) return fail(text, text_size, kStagingUnavailable);
    // A complete record without a staging file: the earlier receive was
    // renamed onto the destination but its record was not yet removed.
    if (usable && candidate == spec.file_size && destination_holds_expected(spec)) {
      result->committed_offset = spec.file_size;
      result->already_published = true;
      (void)port::remove_file_utf8(spec.checkpoint_path);
      return TAVRIN_V2_STATUS_OK;
    }
    // The new staging file is created empty, so a usable candidate above 0 gives way to 0 below.
    staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kCreateNew, true, &error);
    if (staging == nullptr) {
      return fail(text, text_size,
                  error == port::LaneFileError::kNotRegular ? kStagingNotRegular : kStagingUnavailable);
    }
  }

  uint64_t length = 0;
  if (!file_length(staging, &length)) {
    fclose(staging);
    return fail(text, text_size, kStagingUnavailable);
  }
  // A staging file shorter than its record claims starts over.
  const uint64_t committed = (usable && length >= candidate) ? candidate : 0;

  // Bytes beyond the committed offset were never proven durable.
  if (!truncate_durably(staging, committed)) {
    fclose(staging);
    return fail(text, text_size, kStagingResetFailed);
  }
  bool refused = false;
  // The record is written while the staging file is still held.
  const bool recorded = write_checkpoint(spec, committed, &refused);
  fclose(staging);
  if (!recorded) return fail(text, text_size, refused ? kCheckpointTempNotRegular : kCheckpointInitFailed);
  result->committed_offset = committed;
  result->already_published = false;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t reset_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, char* text,
                                         size_t text_size) noexcept {
  // The staging file is emptied before the record. If the record write then fails, the old record
  // claims more bytes than the file holds, and prepare starts over at 0.
  if (staging == nullptr || !truncate_durably(staging, 0)) return fail(text, text_size, kStagingResetFailed);
  bool refused = false;
  if (!write_checkpoint(spec, 0, &refused)) {
    return fail(text, text_size, refused ? kCheckpointTempNotRegular : kResetCheckpointFailed);
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t reset_receive_storage(const ReceiveStorageSpec& spec, char* text, size_t text_size) noexcept {
  port::LaneFileError error = port::LaneFileError::kNone;
  FILE* staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kExisting, true, &error);
  // A missing staging file is created, so the reset still leaves an empty file and a record of 0.
  if (staging == nullptr && error == port::LaneFileError::kMissing) {
    staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kCreateNew, true, &error);
  }
  if (staging == nullptr) {
    if (error == port::LaneFileError::kBusy) return fail(text, text_size, kStagingBusy, TAVRIN_V2_STATUS_BAD_STATE);
    return fail(text, text_size, error == port::LaneFileError::kNotRegular ? kStagingNotRegular : kStagingResetFailed);
  }
  const tavrin_v2_status_t status = reset_receive_storage(staging, spec, text, text_size);
  fclose(staging);
  return status;
}

tavrin_v2_status_t publish_receive_storage(FILE* staging, const ReceiveStorageSpec& spec, char* text,
                                           size_t text_size) noexcept {
  if (staging == nullptr) return fail(text, text_size, kPublishFailed);
  // The bytes were hashed through this stream: only this very file, at the
  // announced size, may become the destination.
  if (fflush(staging) != 0 || !port::path_names_file(staging, spec.staging_path.c_str(), spec.file_size)) {
    return fail(text, text_size, kStagingChanged);
  }
  try {
    // The destination's directory is synced so the rename survives a crash.
    if (!port::publish_open_file(staging, spec.staging_path, spec.destination_path) ||
        !sync_parent_directory(spec.destination_path)) {
      return fail(text, text_size, kPublishFailed);
    }
  } catch (...) {
    return fail(text, text_size, kPublishFailed);
  }
  // The destination is in place; a record left behind is recognised by the
  // next prepare, so its removal is best effort.
  if (port::remove_file_utf8(spec.checkpoint_path) != port::RemoveOutcome::kFailed) {
    (void)sync_parent_directory(spec.checkpoint_path);
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t publish_receive_storage(const ReceiveStorageSpec& spec, char* text, size_t text_size) noexcept {
  // No error out-parameter, so every open failure, a busy file included, gives the same
  // publish-failed text at IO status.
  FILE* staging = port::open_lane_file(spec.staging_path.c_str(), port::LaneFileOpen::kExisting, true, nullptr);
  if (staging == nullptr) return fail(text, text_size, kPublishFailed);
  const tavrin_v2_status_t status = publish_receive_storage(staging, spec, text, text_size);
  fclose(staging);
  return status;
}

}  // namespace tavrin::v2::file_lane
