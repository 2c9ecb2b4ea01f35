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

// How the file lane opens its own files (staging file, checkpoint record
// and its temporary file) in a folder others may write: never through a
// link, and only a regular file that no other name shows (a hard link is
// refused as a symbolic link is, before anything is read or written).
enum class LaneFileOpen {
  kExisting,   // an existing file, read and write
  kCreateNew,  // a new file, read and write; fails when the name exists
  kRead,       // an existing file, read only
};
// kNotRegular: a link of either kind, or not a regular file.
enum class LaneFileError { kNone, kMissing, kExists, kNotRegular, kBusy, kFailed };

// A C stream, or null with the reason in *error (which may be null).
// `exclusive` also takes the lane's hold on the file, which another
// exclusive open (in this process or another) cannot get while it is held
// (kBusy): flock on POSIX, a share mode that lets others only read on
// Windows. The hold ends when the stream is closed.
FILE* open_lane_file(const char* path, LaneFileOpen how, bool exclusive, LaneFileError* error);

// True when `path` names, without following a link, the very regular file
// open as `file`, no other name shows that file, and it holds exactly
// `size` bytes.
bool path_names_file(FILE* file, const char* path, uint64_t size);

// Puts the open `file`, which `from` names, at `to` (replacing what is
// there) only if it is still that file: on Windows the move goes by the
// file's handle; elsewhere `from` is renamed when it names the file, and
// `to` is checked to name it afterwards (otherwise what landed there is
// removed again). The caller syncs the directory.
bool publish_open_file(FILE* file, const std::string& from, const std::string& to);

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
