// Durable file operations for the file lane's receive storage. Paths are
// UTF-8 everywhere; each build compiles one of posix/file.cc (Linux, macOS)
// or windows/file.cc. None of these functions throws.
#ifndef TAVRIN_V2_SRC_PORT_FILE_H
#define TAVRIN_V2_SRC_PORT_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tavrin::v2::port {

enum class FileOpenMode {
  kRead,    // existing file, read only ("rb")
  kUpdate,  // existing file, read and write ("r+b")
  kCreate,  // made or truncated, read and write ("w+b")
};

// A C stream, or null on any failure (also for a null path). POSIX streams
// are close-on-exec, so a host that spawns children does not leak them.
FILE* open_file(const char* path, FileOpenMode mode);

// 64-bit fseek / ftell; true on success.
bool seek_file(FILE* file, int64_t offset, int whence);
bool tell_file(FILE* file, int64_t* position);

// Forces the stream's written bytes to stable storage (the caller flushes
// the stream first): fsync on POSIX, _commit on Windows.
bool force_file(FILE* file);

// Asks the system to start writing `length` bytes from `offset` of the
// stream's file to storage without waiting, so that a later force finds
// little left to write. Only a hint: durability still comes from
// force_file. Linux uses sync_file_range; elsewhere it does nothing.
void start_writeback(FILE* file, uint64_t offset, uint64_t length);

// Sets the file's length (the caller flushes the stream first).
bool truncate_file(FILE* file, uint64_t length);

// Moves `from` onto `to`, atomically replacing an existing `to`: rename on
// POSIX (the caller syncs the directory), MoveFileExW with replace-existing
// and write-through on Windows.
bool replace_file_utf8(const std::string& from, const std::string& to);

enum class RemoveOutcome { kRemoved, kMissing, kFailed };
RemoveOutcome remove_file_utf8(const std::string& path);

// Forces a directory's entries to stable storage. On Windows the moves are
// already written through and there is no directory to sync: true.
bool sync_directory(const char* directory);

#if defined(_WIN32)
// UTF-8 to UTF-16 (invalid UTF-8 gives false); out excludes the terminator.
bool utf8_to_wide(const char* utf8, std::wstring& out);
#endif

}  // namespace tavrin::v2::port

#endif
