// Receive storage: staging file, checkpoint record, resume, reset and
// publication, each test in its own temporary directory.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "test_util.h"
#include "v2/src/file/sha256.h"
#include "v2/src/file/storage.h"

namespace {

namespace fl = tavrin::v2::file_lane;

constexpr uint64_t kMiB = 1024 * 1024;

using tavrin_test::pattern;

using tavrin_test::read_file;

bool exists(const std::string& path) { return tavrin_test::file_exists(path); }

// Returns -1 when the file is missing or cannot be stat'ed, so tests can tell a missing staging
// file apart from an empty one (0).
int64_t size_of(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// Sets a file's length, as truncate(2) does.
bool resize(const std::string& path, uint64_t length) {
  // Uses the error_code overload, so a failure returns false instead of throwing. Growing a file
  // this way leaves a hole that reads back as zeros.
  std::error_code error;
  std::filesystem::resize_file(path, length, error);
  return !error;
}

// std::filesystem::remove also returns false when nothing was there.
// `ASSERT_TRUE(remove_path(...))` therefore also checks that the file existed.
bool remove_path(const std::string& path) {
  std::error_code error;
  return std::filesystem::remove(path, error);
}

// Opens with "wb", so an existing file is emptied first. Each step is checked, and a failure
// reports the path.
void write_all_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(fclose(f), 0);
}

// `head` at the start, then a hole up to `length` (cheap large files).
void make_sparse(const std::string& path, const std::string& head, uint64_t length) {
  // The file ends up `length` bytes long, but only `head` is actually written. The resume tests
  // use this to get 12 MiB staging files without writing 12 MiB.
  write_all_file(path, head);
  ASSERT_TRUE(resize(path, length));
}

// Reads `width` bytes at `off` as a little-endian unsigned number. For example, bytes 0x90 0x01
// give 0x190, which is 400.
uint64_t le(const std::string& b, size_t off, size_t width) {
  uint64_t v = 0;
  // The cast goes through uint8_t so that a byte with its top bit set is not sign-extended into
  // the higher bits.
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
  return v;
}

// Writes the low byte first, to match `le`. For example, put_le(r, 4, 1, 2) stores 0x01 0x00.
void put_le(std::string& b, size_t off, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

// Returns the raw 32-byte SHA-256 as a string, so it can be compared directly with record fields
// and spec digests.
std::string digest_of(const std::string& bytes) {
  uint8_t d[32];
  fl::sha256(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// The record as the format defines it, built independently of the code
// under test; `fix` runs before the trailing digest is computed.
std::string make_record(const fl::ReceiveStorageSpec& spec, uint64_t committed,
                        const std::function<void(std::string&)>& fix = nullptr) {
  // The record starts zeroed, so the id area past the id's own bytes (up to offset 120) stays zero
  // padding.
  std::string r(152, '\0');
  memcpy(&r[0], "FLJ1", 4);
  // The version field is 2 bytes at offset 4, and its value is 1.
  put_le(r, 4, 1, 2);
  // The id length goes at offset 6. The id bytes themselves go at offset 56.
  put_le(r, 6, spec.transfer_id.size(), 2);
  put_le(r, 8, spec.file_size, 8);
  put_le(r, 16, committed, 8);
  memcpy(&r[24], spec.sha256, 32);
  memcpy(&r[56], spec.transfer_id.data(), spec.transfer_id.size());
  // `fix` runs before the digest is computed, so the altered record still has a matching trailing
  // digest. Only the field checks of the decoder can reject it.
  if (fix) fix(r);
  // The trailing digest covers bytes 0..119: header, sizes, content digest and the whole id area,
  // padding included.
  const std::string d = digest_of(r.substr(0, 120));
  memcpy(&r[120], d.data(), 32);
  return r;
}

// Every test gets its own fresh temporary directory, which is removed along with everything the
// test left in it.
class FileStorageTest : public ::testing::Test {
 protected:
  // An empty path means the temporary directory could not be made, and then no test in the fixture
  // can run.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Storage description for `content` published at dir/name.
  fl::ReceiveStorageSpec spec_for(const std::string& content, const std::string& name = "out.bin",
                                  const std::string& id = "transfer-1") {
    // The staging and checkpoint paths are derived by the library's own helpers, just as the
    // receive code derives them.
    fl::ReceiveStorageSpec spec;
    spec.transfer_id = id;
    spec.destination_path = dir_ + "/" + name;
    spec.staging_path = fl::staging_path_for(spec.destination_path);
    spec.checkpoint_path = fl::checkpoint_path_for(spec.staging_path);
    spec.file_size = content.size();
    // The spec's sha256 is the digest of the whole expected content, and file_size is its length.
    const std::string d = digest_of(content);
    memcpy(spec.sha256, d.data(), 32);
    return spec;
  }

  // The committed offset of the record on disk, or -1 when it is missing or
  // does not match the receive.
  static int64_t recorded(const fl::ReceiveStorageSpec& spec) {
    const std::string r = read_file(spec.checkpoint_path);
    uint64_t committed = 0;
    // Decoding checks the record against this spec. Any mismatch in size, id, file size or digest
    // makes it fail, which gives -1 here.
    if (!fl::decode_checkpoint_record(spec, reinterpret_cast<const uint8_t*>(r.data()), r.size(), &committed)) {
      return -1;
    }
    return static_cast<int64_t>(committed);
  }

  // `temp_` must be declared before `dir_`, because `dir_` is initialized from its path and
  // members are initialized in declaration order.
  tavrin_test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(FileStorageTest, PathsDeriveFromTheDestination) {
  const fl::ReceiveStorageSpec spec = spec_for("x", "a.dat");
  // The staging name is the destination plus ".tavrin-part", and the record name is the staging
  // name plus ".checkpoint".
  EXPECT_EQ(spec.staging_path, dir_ + "/a.dat.tavrin-part");
  EXPECT_EQ(spec.checkpoint_path, dir_ + "/a.dat.tavrin-part.checkpoint");
}

TEST_F(FileStorageTest, CheckpointRecordLayout) {
  const std::string content = pattern(1000);
  const fl::ReceiveStorageSpec spec = spec_for(content, "out.bin", "abc");
  // After a successful write no ".tmp" file is left next to the record.
  ASSERT_TRUE(fl::write_checkpoint(spec, 400));
  EXPECT_FALSE(exists(spec.checkpoint_path + ".tmp"));

  const std::string r = read_file(spec.checkpoint_path);
  ASSERT_EQ(r.size(), 152u);
  EXPECT_EQ(r.substr(0, 4), "FLJ1");
  // These are the same four magic bytes, read as a little-endian integer.
  EXPECT_EQ(le(r, 0, 4), 0x314A4C46u);
  EXPECT_EQ(le(r, 4, 2), 1u);
  EXPECT_EQ(le(r, 6, 2), 3u);
  EXPECT_EQ(le(r, 8, 8), 1000u);
  EXPECT_EQ(le(r, 16, 8), 400u);
  EXPECT_EQ(r.substr(24, 32), digest_of(content));
  EXPECT_EQ(r.substr(56, 3), "abc");
  // The id "abc" takes bytes 56..58. The rest of the 64-byte id area, 59..119, must be zero.
  EXPECT_EQ(r.substr(59, 61), std::string(61, '\0'));
  EXPECT_EQ(r.substr(120, 32), digest_of(r.substr(0, 120)));
  // The writer's output must equal the independently built record byte for byte.
  EXPECT_EQ(r, make_record(spec, 400));
}

TEST_F(FileStorageTest, CheckpointWriteLimits) {
  const std::string content = pattern(100);
  {
    // With a 64-byte id, the id area ends exactly at offset 120, where the trailing digest begins.
    SCOPED_TRACE("a 64-byte id fills the id area exactly");
    const fl::ReceiveStorageSpec spec = spec_for(content, "a", std::string(64, 'i'));
    ASSERT_TRUE(fl::write_checkpoint(spec, 100));
    const std::string r = read_file(spec.checkpoint_path);
    ASSERT_EQ(r.size(), 152u);
    EXPECT_EQ(le(r, 6, 2), 64u);
    EXPECT_EQ(r.substr(56, 64), std::string(64, 'i'));
    EXPECT_EQ(recorded(spec), 100);
  }
  struct Case {
    const char* name;
    std::string id;
    uint64_t committed;
  };
  // Refused inputs: an id outside 1..64 bytes, or a committed offset above file_size (101 > 100).
  const Case cases[] = {
      {"65-byte id", std::string(65, 'i'), 0},
      {"empty id", "", 0},
      {"offset above the size", "t", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fl::ReceiveStorageSpec spec = spec_for(content, std::string("b-") + c.name, c.id);
    EXPECT_FALSE(fl::write_checkpoint(spec, c.committed));
    // A refused write leaves neither the record nor its temporary file.
    EXPECT_FALSE(exists(spec.checkpoint_path));
    EXPECT_FALSE(exists(spec.checkpoint_path + ".tmp"));
  }
  {
    SCOPED_TRACE("a directory that does not exist");
    fl::ReceiveStorageSpec spec = spec_for(content);
    spec.checkpoint_path = dir_ + "/missing/x.checkpoint";
    // The record's directory is missing, so the write fails.
    EXPECT_FALSE(fl::write_checkpoint(spec, 0));
  }
  {
    SCOPED_TRACE("empty record path");
    fl::ReceiveStorageSpec spec = spec_for(content);
    spec.checkpoint_path.clear();
    EXPECT_FALSE(fl::write_checkpoint(spec, 0));
  }
}

TEST_F(FileStorageTest, StaleTemporaryRecordIsOverwrittenAndIgnored) {
  const std::string content = pattern(300);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  ASSERT_TRUE(fl::write_checkpoint(spec, 200));
  // A crash during a later write left a temporary file behind: the previous
  // record is still the one in force.
  write_all_file(spec.checkpoint_path + ".tmp", "torn");
  // The staging file is 250 bytes, longer than the 200 committed, so prepare resumes at 200 rather
  // than starting over.
  make_sparse(spec.staging_path, content.substr(0, 250), 250);
  fl::PrepareStorageResult result;
  ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
  EXPECT_EQ(result.committed_offset, 200u);
  // Prepare does not leave the stale ".tmp" behind, and the record it rewrites still says 200.
  EXPECT_FALSE(exists(spec.checkpoint_path + ".tmp"));
  EXPECT_EQ(recorded(spec), 200);
}

TEST_F(FileStorageTest, FirstPrepareCreatesEmptyStaging) {
  const fl::ReceiveStorageSpec spec = spec_for(pattern(5000));
  fl::PrepareStorageResult result;
  // Both fields are preset to non-default values to show that prepare overwrites them on success.
  result.committed_offset = 77;
  result.already_published = true;
  ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
  EXPECT_EQ(result.committed_offset, 0u);
  EXPECT_FALSE(result.already_published);
  EXPECT_EQ(size_of(spec.staging_path), 0);
  EXPECT_EQ(recorded(spec), 0);
  EXPECT_FALSE(exists(spec.destination_path));
}

TEST_F(FileStorageTest, PrepareRefusesBadArguments) {
  fl::ReceiveStorageSpec spec = spec_for(pattern(10));
  char text[64] = "untouched";
  // A null result pointer is refused with INVALID_ARG.
  EXPECT_EQ(fl::prepare_receive_storage(spec, nullptr, text, sizeof(text)), TAVRIN_V2_STATUS_INVALID_ARG);
  // A zero expected file size is also refused as an invalid argument.
  spec.file_size = 0;
  fl::PrepareStorageResult result;
  EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, sizeof(text)), TAVRIN_V2_STATUS_INVALID_ARG);
  // On the invalid-argument path no failure text is written, and neither the staging file nor the
  // record is created.
  EXPECT_STREQ(text, "untouched");
  EXPECT_FALSE(exists(spec.staging_path));
  EXPECT_FALSE(exists(spec.checkpoint_path));
}

// Every record that does not match the receive means starting over from 0:
// the staging file is cut to 0 and a fresh record written.
TEST_F(FileStorageTest, InvalidRecordsStartOver) {
  const std::string content = pattern(4096);
  struct Case {
    const char* name;
    std::function<std::string(const fl::ReceiveStorageSpec&)> record;
  };
  const Case cases[] = {
      {"151 bytes", [](const fl::ReceiveStorageSpec& s) { return make_record(s, 1000).substr(0, 151); }},
      {"153 bytes", [](const fl::ReceiveStorageSpec& s) { return make_record(s, 1000) + std::string(1, '\0'); }},
      {"empty file", [](const fl::ReceiveStorageSpec&) { return std::string(); }},
      {"version 2",
       [](const fl::ReceiveStorageSpec& s) { return make_record(s, 1000, [](std::string& r) { put_le(r, 4, 2, 2); }); }},
      {"wrong magic",
       [](const fl::ReceiveStorageSpec& s) { return make_record(s, 1000, [](std::string& r) { r[3] = '2'; }); }},
      {"trailing digest mismatch",
       [](const fl::ReceiveStorageSpec& s) {
         std::string r = make_record(s, 1000);
         // Flipping one bit of the stored digest makes it disagree with the digest of bytes
         // 0..119.
         r[151] ^= 1;
         return r;
       }},
      {"field changed after digest",
       [](const fl::ReceiveStorageSpec& s) {
         std::string r = make_record(s, 1000);
         // The committed offset is changed after the digest was computed, so the digest no longer
         // matches.
         put_le(r, 16, 999, 8);
         return r;
       }},
      {"different transfer id",
       [](const fl::ReceiveStorageSpec& s) {
         fl::ReceiveStorageSpec other = s;
         other.transfer_id = "transfer-2";
         return make_record(other, 1000);
       }},
      {"id that is a prefix",
       [](const fl::ReceiveStorageSpec& s) {
         fl::ReceiveStorageSpec other = s;
         // "transfer-" is a prefix of "transfer-1". The id must match in full, length included.
         other.transfer_id = "transfer-";
         return make_record(other, 1000);
       }},
      {"different size",
       [](const fl::ReceiveStorageSpec& s) {
         fl::ReceiveStorageSpec other = s;
         other.file_size = s.file_size + 1;
         return make_record(other, 1000);
       }},
      {"different digest",
       [](const fl::ReceiveStorageSpec& s) {
         fl::ReceiveStorageSpec other = s;
         other.sha256[0] ^= 0x80;
         return make_record(other, 1000);
       }},
      {"offset above the size",
       [](const fl::ReceiveStorageSpec& s) { return make_record(s, s.file_size + 1); }},
      {"id length 0",
       [](const fl::ReceiveStorageSpec& s) { return make_record(s, 1000, [](std::string& r) { put_le(r, 6, 0, 2); }); }},
      {"id length 65",
       [](const fl::ReceiveStorageSpec& s) {
         return make_record(s, 1000, [](std::string& r) { put_le(r, 6, 65, 2); });
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own destination name, so the files left by one case never reach the next.
    const fl::ReceiveStorageSpec spec = spec_for(content, "case" + std::to_string(n++));
    write_all_file(spec.checkpoint_path, c.record(spec));
    // The staging file (2000 bytes) is longer than the 1000 the record claims, so a valid record
    // would resume. Ending up at 0 proves the record was rejected.
    write_all_file(spec.staging_path, content.substr(0, 2000));
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 0u);
    EXPECT_FALSE(result.already_published);
    EXPECT_EQ(size_of(spec.staging_path), 0);
    EXPECT_EQ(recorded(spec), 0);
  }
}

TEST_F(FileStorageTest, ResumeKeepsOnlyCommittedBytes) {
  // The expected size only has to be at least 12 MiB; the file digest is
  // never checked while resuming.
  fl::ReceiveStorageSpec spec = spec_for("", "big.bin");
  // The empty-content digest stays in the spec. make_record copies the same spec, so record and
  // spec agree on every field.
  spec.file_size = 16 * kMiB;
  const std::string head = pattern(4096);
  {
    SCOPED_TRACE("staging longer than the record: cut to the record");
    write_all_file(spec.checkpoint_path, make_record(spec, 10 * kMiB));
    // The staging file is 12 MiB (only its first 4096 bytes written), longer than the 10 MiB
    // committed.
    make_sparse(spec.staging_path, head, 12 * kMiB);
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 10 * kMiB);
    EXPECT_FALSE(result.already_published);
    EXPECT_EQ(size_of(spec.staging_path), static_cast<int64_t>(10 * kMiB));
    // Truncating to the committed offset keeps the bytes below it.
    EXPECT_EQ(read_file(spec.staging_path).substr(0, head.size()), head);
    EXPECT_EQ(recorded(spec), static_cast<int64_t>(10 * kMiB));
  }
  {
    SCOPED_TRACE("staging exactly as long as the record");
    // Preparing again with nothing changed gives the same offset: a second prepare does not
    // disturb a valid resume.
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 10 * kMiB);
    EXPECT_EQ(size_of(spec.staging_path), static_cast<int64_t>(10 * kMiB));
  }
  {
    SCOPED_TRACE("staging shorter than the record: start over");
    // Committed bytes are now missing from the staging file, so the record cannot be trusted and
    // the receive restarts at 0.
    ASSERT_TRUE(resize(spec.staging_path, 8 * kMiB));
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 0u);
    EXPECT_EQ(size_of(spec.staging_path), 0);
    EXPECT_EQ(recorded(spec), 0);
  }
  {
    SCOPED_TRACE("staging without a record: start over");
    ASSERT_TRUE(remove_path(spec.checkpoint_path));
    write_all_file(spec.staging_path, head);
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 0u);
    EXPECT_EQ(size_of(spec.staging_path), 0);
    EXPECT_EQ(recorded(spec), 0);
  }
  {
    SCOPED_TRACE("a record without staging: start over");
    // A record whose staging file is gone has nothing to resume from, so a fresh empty staging
    // file and a zero record are made.
    write_all_file(spec.checkpoint_path, make_record(spec, 10 * kMiB));
    ASSERT_TRUE(remove_path(spec.staging_path));
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, 0u);
    EXPECT_EQ(size_of(spec.staging_path), 0);
    EXPECT_EQ(recorded(spec), 0);
  }
}

// The receiver writes chunks at the committed offset and checkpoints; a
// break and a new prepare resume where the last checkpoint left off.
TEST_F(FileStorageTest, WritesAtOffsetsCheckpointAndResume) {
  const std::string content = pattern(300000);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  fl::PrepareStorageResult result;
  ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
  ASSERT_EQ(result.committed_offset, 0u);

  // The flags are (update, create): update-only opens the existing staging file for reading and
  // writing without emptying it.
  FILE* staging = fl::open_file_utf8(spec.staging_path.c_str(), true, false);
  ASSERT_NE(staging, nullptr);
  ASSERT_TRUE(fl::seek_file(staging, 0));
  ASSERT_EQ(fwrite(content.data(), 1, 100000, staging), 100000u);
  // The checkpoint flushes the staging stream before writing the record. The /dev/full case below
  // shows that a failed flush leaves no record.
  ASSERT_EQ(fl::checkpoint_receive_storage(staging, spec, 100000, nullptr, 0), 0);
  EXPECT_EQ(recorded(spec), 100000);
  EXPECT_FALSE(exists(spec.checkpoint_path + ".tmp"));
  // More bytes arrive but the connection breaks before the next checkpoint.
  ASSERT_EQ(fwrite(content.data() + 100000, 1, 50000, staging), 50000u);
  fclose(staging);
  EXPECT_EQ(size_of(spec.staging_path), 150000);

  ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
  ASSERT_EQ(result.committed_offset, 100000u);
  // Prepare cut the staging file back to the 100000 recorded bytes.
  EXPECT_EQ(size_of(spec.staging_path), 100000);

  staging = fl::open_file_utf8(spec.staging_path.c_str(), true, false);
  ASSERT_NE(staging, nullptr);
  ASSERT_TRUE(fl::seek_file(staging, result.committed_offset));
  ASSERT_EQ(fwrite(content.data() + 100000, 1, content.size() - 100000, staging), content.size() - 100000);
  ASSERT_EQ(fl::checkpoint_receive_storage(staging, spec, content.size(), nullptr, 0), 0);
  fclose(staging);
  EXPECT_EQ(read_file(spec.staging_path), content);
  EXPECT_EQ(recorded(spec), static_cast<int64_t>(content.size()));

  // Publish moves the staging file into the destination and removes both the staging file and the
  // record.
  ASSERT_EQ(fl::publish_receive_storage(spec, nullptr, 0), 0);
  EXPECT_EQ(read_file(spec.destination_path), content);
  EXPECT_FALSE(exists(spec.staging_path));
  EXPECT_FALSE(exists(spec.checkpoint_path));
}

TEST_F(FileStorageTest, CheckpointRefusesBadArgumentsWithoutWriting) {
  const std::string content = pattern(1000);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  fl::PrepareStorageResult result;
  ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
  FILE* staging = fl::open_file_utf8(spec.staging_path.c_str(), true, false);
  ASSERT_NE(staging, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, 600, staging), 600u);
  ASSERT_EQ(fl::checkpoint_receive_storage(staging, spec, 600, nullptr, 0), 0);
  const std::string before = read_file(spec.checkpoint_path);

  char text[64] = "untouched";
  // Offset 1001 is above the 1000-byte file size. Below, a null stream is refused the same way.
  EXPECT_EQ(fl::checkpoint_receive_storage(staging, spec, 1001, text, sizeof(text)), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(fl::checkpoint_receive_storage(nullptr, spec, 600, text, sizeof(text)), TAVRIN_V2_STATUS_INVALID_ARG);
  // Refused calls write no text and leave the earlier record and no ".tmp" behind.
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(read_file(spec.checkpoint_path), before);
  EXPECT_FALSE(exists(spec.checkpoint_path + ".tmp"));

  // An offset equal to the size is allowed.
  ASSERT_EQ(fwrite(content.data() + 600, 1, 400, staging), 400u);
  // 1000 equals file_size, so a checkpoint of the complete file is accepted.
  EXPECT_EQ(fl::checkpoint_receive_storage(staging, spec, 1000, nullptr, 0), 0);
  EXPECT_EQ(recorded(spec), 1000);
  fclose(staging);
}

TEST_F(FileStorageTest, AlreadyPublishedIsRecognised) {
  const std::string content = pattern(70000);
  {
    SCOPED_TRACE("destination holds the expected bytes");
    const fl::ReceiveStorageSpec spec = spec_for(content, "done.bin");
    // The record says all bytes are committed, there is no staging file, and the destination
    // already holds the exact content.
    write_all_file(spec.checkpoint_path, make_record(spec, content.size()));
    write_all_file(spec.destination_path, content);
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, content.size());
    EXPECT_TRUE(result.already_published);
    // Recognising the finished receive removes the record. The destination stays untouched.
    EXPECT_FALSE(exists(spec.checkpoint_path));
    EXPECT_FALSE(exists(spec.staging_path));
    EXPECT_EQ(read_file(spec.destination_path), content);
  }
  struct Case {
    const char* name;
    bool write_destination;
    std::string destination;
    uint64_t committed;
  };
  std::string flipped = content;
  // Flipping one bit at 12345 keeps the length. Only a check of the content tells this destination
  // apart from the expected one.
  flipped[12345] ^= 1;
  const Case cases[] = {
      {"destination holds different bytes", true, flipped, content.size()},
      {"destination is longer", true, content + "x", content.size()},
      {"destination is missing", false, "", content.size()},
      {"record is not complete", true, content, content.size() - 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fl::ReceiveStorageSpec spec = spec_for(content, "case" + std::to_string(n++));
    write_all_file(spec.checkpoint_path, make_record(spec, c.committed));
    if (c.write_destination) write_all_file(spec.destination_path, c.destination);
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    // In every one of these cases the receive restarts at 0 with an empty staging file and a zero
    // record.
    EXPECT_EQ(result.committed_offset, 0u);
    EXPECT_FALSE(result.already_published);
    EXPECT_EQ(size_of(spec.staging_path), 0);
    EXPECT_EQ(recorded(spec), 0);
    if (c.write_destination) {
      // The destination is never deleted or overwritten by prepare.
      EXPECT_EQ(read_file(spec.destination_path), c.destination);
    }
  }
  {
    // A staging file that still exists takes precedence over a matching destination: prepare
    // resumes the staging file instead of reporting it as published.
    SCOPED_TRACE("complete record with its staging file: resume, not published");
    const fl::ReceiveStorageSpec spec = spec_for(content, "staged.bin");
    write_all_file(spec.checkpoint_path, make_record(spec, content.size()));
    write_all_file(spec.staging_path, content);
    write_all_file(spec.destination_path, content);
    fl::PrepareStorageResult result;
    ASSERT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 0), 0);
    EXPECT_EQ(result.committed_offset, content.size());
    EXPECT_FALSE(result.already_published);
    EXPECT_EQ(recorded(spec), static_cast<int64_t>(content.size()));
  }
}

TEST_F(FileStorageTest, ResetEmptiesStagingAndRecordsZero) {
  const std::string content = pattern(5000);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  write_all_file(spec.staging_path, content);
  write_all_file(spec.checkpoint_path, make_record(spec, content.size()));
  // Reset needs no valid record: it empties the staging file and writes a zero record.
  ASSERT_EQ(fl::reset_receive_storage(spec, nullptr, 0), 0);
  EXPECT_EQ(size_of(spec.staging_path), 0);
  EXPECT_EQ(recorded(spec), 0);

  // A missing staging file is created.
  ASSERT_TRUE(remove_path(spec.staging_path));
  ASSERT_EQ(fl::reset_receive_storage(spec, nullptr, 0), 0);
  EXPECT_EQ(size_of(spec.staging_path), 0);
  EXPECT_EQ(recorded(spec), 0);
  EXPECT_FALSE(exists(spec.destination_path));
}

TEST_F(FileStorageTest, PublishReplacesAnExistingDestination) {
  const std::string content = pattern(20000);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  write_all_file(spec.destination_path, "old destination content");
  write_all_file(spec.staging_path, content);
  write_all_file(spec.checkpoint_path, make_record(spec, content.size()));
  // An existing destination is replaced, not refused.
  ASSERT_EQ(fl::publish_receive_storage(spec, nullptr, 0), 0);
  EXPECT_EQ(read_file(spec.destination_path), content);
  EXPECT_FALSE(exists(spec.staging_path));
  EXPECT_FALSE(exists(spec.checkpoint_path));
}

TEST_F(FileStorageTest, PublishWithTheRecordAlreadyGoneIsQuiet) {
  const std::string content = pattern(100);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  write_all_file(spec.staging_path, content);
  char text[64] = "untouched";
  // A missing record is not an error for publish: it returns 0 and writes no text.
  ASSERT_EQ(fl::publish_receive_storage(spec, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(read_file(spec.destination_path), content);
}

TEST_F(FileStorageTest, PublishFailureKeepsEverything) {
  const std::string content = pattern(100);
  const fl::ReceiveStorageSpec spec = spec_for(content);
  write_all_file(spec.destination_path, "old");
  write_all_file(spec.checkpoint_path, make_record(spec, content.size()));
  // No staging file: the rename fails.
  char text[64] = {};
  // Without a staging file the rename fails. The old destination and the complete record both
  // stay, so the receive can be retried.
  EXPECT_EQ(fl::publish_receive_storage(spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
  EXPECT_STREQ(text, "atomic destination publication failed");
  EXPECT_EQ(read_file(spec.destination_path), "old");
  EXPECT_EQ(recorded(spec), static_cast<int64_t>(content.size()));
}

// Storage failures report -5 with their texts and delete nothing.
TEST_F(FileStorageTest, FailureTexts) {
  const std::string content = pattern(100);
  char text[64];
  {
    SCOPED_TRACE("prepare: staging directory missing");
    // The staging file and its record both lie in a directory that does not exist.
    fl::ReceiveStorageSpec spec = spec_for(content, "missing/out.bin");
    memset(text, 0, sizeof(text));
    fl::PrepareStorageResult result;
    EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file is unavailable");
  }
  {
    SCOPED_TRACE("prepare: record cannot be written");
    fl::ReceiveStorageSpec spec = spec_for(content);
    // Here the staging file can be created but the record cannot be. The staging file stays
    // behind.
    spec.checkpoint_path = dir_ + "/missing/x.checkpoint";
    memset(text, 0, sizeof(text));
    fl::PrepareStorageResult result;
    EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "durable checkpoint initialization failed");
    EXPECT_TRUE(exists(spec.staging_path));
  }
  {
    SCOPED_TRACE("checkpoint: record cannot be written");
    fl::ReceiveStorageSpec spec = spec_for(content);
    spec.checkpoint_path = dir_ + "/missing/x.checkpoint";
    // Create-only mode makes an empty read-write staging file to checkpoint against.
    FILE* staging = fl::open_file_utf8(spec.staging_path.c_str(), false, true);
    ASSERT_NE(staging, nullptr);
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::checkpoint_receive_storage(staging, spec, 0, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "durable checkpoint publication failed");
    fclose(staging);
  }
  {
    SCOPED_TRACE("checkpoint: the id cannot be recorded");
    // A 65-byte id cannot be encoded in the record, and it reports the same text as a write to a
    // missing path.
    fl::ReceiveStorageSpec spec = spec_for(content, "out.bin", std::string(65, 'i'));
    FILE* staging = fl::open_file_utf8(spec.staging_path.c_str(), false, true);
    ASSERT_NE(staging, nullptr);
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::checkpoint_receive_storage(staging, spec, 0, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "durable checkpoint publication failed");
    fclose(staging);
  }
  {
    SCOPED_TRACE("reset: staging directory missing");
    fl::ReceiveStorageSpec spec = spec_for(content, "missing/out.bin");
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::reset_receive_storage(spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file reset failed");
  }
  {
    SCOPED_TRACE("reset: record cannot be written");
    fl::ReceiveStorageSpec spec = spec_for(content);
    spec.checkpoint_path = dir_ + "/missing/x.checkpoint";
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::reset_receive_storage(spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "reset checkpoint publication failed");
  }
  {
    SCOPED_TRACE("publish: destination directory missing");
    fl::ReceiveStorageSpec spec = spec_for(content);
    write_all_file(spec.staging_path, content);
    // The staging file is fine, but its destination directory is missing. The staging content is
    // kept.
    spec.destination_path = dir_ + "/missing/out.bin";
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::publish_receive_storage(spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "atomic destination publication failed");
    EXPECT_EQ(read_file(spec.staging_path), content);
  }
}

TEST_F(FileStorageTest, FailureTextIsCutToTheBuffer) {
  fl::ReceiveStorageSpec spec = spec_for("abc", "missing/out.bin");
  fl::PrepareStorageResult result;
  char text[8];
  memset(text, 'z', sizeof(text));
  EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
  // An 8-byte buffer holds 7 characters plus the terminator, so "staging file is unavailable" is
  // cut to "staging".
  EXPECT_STREQ(text, "staging");
  // A zero size leaves the buffer alone; a null buffer is allowed.
  memset(text, 'z', sizeof(text));
  EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, 0), TAVRIN_V2_STATUS_IO);
  EXPECT_EQ(text[0], 'z');
  // A null buffer with a nonzero size is accepted: the status still comes back.
  EXPECT_EQ(fl::prepare_receive_storage(spec, &result, nullptr, 16), TAVRIN_V2_STATUS_IO);
}

// /dev/full accepts opening and seeking but fails every write and truncate;
// in the staging file's place it is refused, as anything but a regular
// file is.
TEST_F(FileStorageTest, StagingDeviceFailures) {
  TAVRIN_SKIP_ON_WINDOWS("no device that fails every write");
  FILE* probe = fopen("/dev/full", "r+b");
  // Skips where /dev/full is missing or not writable.
  if (probe == nullptr) GTEST_SKIP() << "no writable /dev/full";
  fclose(probe);
  fl::ReceiveStorageSpec spec = spec_for(pattern(100));
  // Only the staging path points at the device. The record path stays inside the temporary
  // directory.
  spec.staging_path = "/dev/full";
  char text[64] = {};
  {
    SCOPED_TRACE("prepare: a device is no staging file");
    fl::PrepareStorageResult result;
    EXPECT_EQ(fl::prepare_receive_storage(spec, &result, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file is a link or not a regular file");
    // The staging check comes first, so no record is written when it fails.
    EXPECT_FALSE(exists(spec.checkpoint_path));
  }
  {
    SCOPED_TRACE("reset: a device is no staging file");
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::reset_receive_storage(spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file is a link or not a regular file");
  }
  {
    SCOPED_TRACE("reset: truncate of the held stream fails");
    FILE* staging = fl::open_file_utf8("/dev/full", true, false);
    ASSERT_NE(staging, nullptr);
    memset(text, 0, sizeof(text));
    // This overload works on an already open stream and truncates through it, so the device's
    // truncate error surfaces here.
    EXPECT_EQ(fl::reset_receive_storage(staging, spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file reset failed");
    fclose(staging);
  }
  {
    SCOPED_TRACE("checkpoint: flush fails");
    FILE* staging = fl::open_file_utf8("/dev/full", true, false);
    ASSERT_NE(staging, nullptr);
    ASSERT_EQ(fwrite("data", 1, 4, staging), 4u);  // buffered
    memset(text, 0, sizeof(text));
    EXPECT_EQ(fl::checkpoint_receive_storage(staging, spec, 4, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "staging file sync failed");
    // The staging flush failed, so no record was written: the record never claims bytes that did
    // not reach the file.
    EXPECT_FALSE(exists(spec.checkpoint_path));
    fclose(staging);
  }
}

TEST_F(FileStorageTest, OpenAndSeekHelpers) {
  const std::string path = dir_ + "/f";
  // A null path opens nothing.
  EXPECT_EQ(fl::open_file_utf8(nullptr, false, true), nullptr);
  EXPECT_EQ(fl::open_file_utf8(path.c_str(), true, false), nullptr);   // update needs the file
  EXPECT_EQ(fl::open_file_utf8(path.c_str(), false, false), nullptr);  // so does reading
  EXPECT_FALSE(exists(path));

  // Create mode makes the file and opens it for both reading and writing.
  FILE* f = fl::open_file_utf8(path.c_str(), false, true);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite("0123456789", 1, 10, f), 10u);
  ASSERT_TRUE(fl::seek_file(f, 4));
  char c = 0;
  ASSERT_EQ(fread(&c, 1, 1, f), 1u);  // read-write stream
  EXPECT_EQ(c, '4');
  // An offset above INT64_MAX is refused rather than wrapped. So is a null stream.
  EXPECT_FALSE(fl::seek_file(f, static_cast<uint64_t>(INT64_MAX) + 1));
  EXPECT_FALSE(fl::seek_file(nullptr, 0));
  fclose(f);

  // Update keeps the content; create truncates it; read-only refuses writes.
  f = fl::open_file_utf8(path.c_str(), true, true);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(fl::seek_file(f, 8));
  // Writing at offset 8 overwrites "89" in place, which shows update mode did not empty the file.
  ASSERT_EQ(fwrite("xy", 1, 2, f), 2u);
  fclose(f);
  EXPECT_EQ(read_file(path), "01234567xy");
  f = fl::open_file_utf8(path.c_str(), false, false);
  ASSERT_NE(f, nullptr);
  // fputc fails with EOF on a stream opened read-only.
  EXPECT_EQ(fputc('q', f), EOF);
  fclose(f);
  f = fl::open_file_utf8(path.c_str(), false, true);
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Create mode alone empties an existing file.
  EXPECT_EQ(size_of(path), 0);
}

TEST_F(FileStorageTest, SyncParentDirectory) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/sub"));
  // Each call syncs the directory that holds the named path. The existing comments name the
  // directory chosen for root-level and bare names.
  EXPECT_TRUE(fl::sync_parent_directory(dir_ + "/sub/file"));
  EXPECT_TRUE(fl::sync_parent_directory(dir_ + "/sub/"));
  EXPECT_TRUE(fl::sync_parent_directory("/file"));  // "/"
  EXPECT_TRUE(fl::sync_parent_directory("file"));   // "."
  EXPECT_TRUE(fl::sync_parent_directory(""));       // "."
  // The calls that must fail come after this skip.
  TAVRIN_SKIP_ON_WINDOWS("moves are written through there: no directory is synced, so none can fail");
  EXPECT_FALSE(fl::sync_parent_directory(dir_ + "/missing/file"));
  write_all_file(dir_ + "/plain", "x");
  // A plain file where a directory is expected makes the sync fail.
  EXPECT_FALSE(fl::sync_parent_directory(dir_ + "/plain/file"));  // not a directory
}

}  // namespace

namespace {

// A held staging file is the only file publication puts at the
// destination, and no second hold or preparation takes it meanwhile.
TEST_F(FileStorageTest, OnlyTheHeldStagingFileIsPublished) {
  const std::string content = pattern(20000);
  struct Case {
    const char* name;
    std::function<bool(const std::string& staging)> change;  // false: the platform refused it
  } cases[] = {
      {"intact", [](const std::string&) { return false; }},
      {"truncated", [](const std::string& p) { return resize(p, 100); }},
      {"replaced by another file",
       [](const std::string& p) {
         // After the rename, the staging path names a different file from the one held open.
         write_all_file(p + ".decoy", "decoy");
         std::error_code error;
         std::filesystem::rename(p + ".decoy", p, error);
         return !error;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fl::ReceiveStorageSpec spec = spec_for(content, "out-" + std::to_string(n++));
    write_all_file(spec.staging_path, content);
    FILE* held = nullptr;
    char text[64] = {};
    // Opening the staging file holds it. While held, both a second hold and a prepare of the same
    // spec are refused with BAD_STATE.
    ASSERT_EQ(fl::open_receive_staging(spec, &held, text, sizeof(text)), 0);
    FILE* second = nullptr;
    EXPECT_EQ(fl::open_receive_staging(spec, &second, text, sizeof(text)), TAVRIN_V2_STATUS_BAD_STATE);
    EXPECT_STREQ(text, "staging file is in use by another receive");
    fl::PrepareStorageResult prepared;
    EXPECT_EQ(fl::prepare_receive_storage(spec, &prepared, nullptr, 0), TAVRIN_V2_STATUS_BAD_STATE);
    // Returns false when the platform refused the change, and then the case checks an ordinary
    // publication instead.
    const bool changed = c.change(spec.staging_path);
    memset(text, 0, sizeof(text));
    if (changed) {
      // Publishing with the held stream fails when the path no longer names that same intact file,
      // and no destination is created.
      EXPECT_EQ(fl::publish_receive_storage(held, spec, text, sizeof(text)), TAVRIN_V2_STATUS_IO);
      EXPECT_STREQ(text, "staging file changed before publication");
      EXPECT_FALSE(exists(spec.destination_path));
      fclose(held);
    } else {
      EXPECT_EQ(fl::publish_receive_storage(held, spec, text, sizeof(text)), 0);
      // Windows shares the held file with no second writer or deleter, so
      // the destination is read once the receive lets it go.
      fclose(held);
      EXPECT_TRUE(read_file(spec.destination_path) == content);
    }
  }
}

}  // namespace
