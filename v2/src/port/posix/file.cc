// Durable file operations on Linux and macOS.
#include "v2/src/port/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>

namespace tavrin::v2::port {

namespace {

// off_t may be narrower than 64 bits on some 32-bit builds.
bool fits_off_t(int64_t value) {
  if constexpr (sizeof(off_t) >= sizeof(int64_t)) {
    return true;
  } else {
    return value >= static_cast<int64_t>(std::numeric_limits<off_t>::min()) &&
           value <= static_cast<int64_t>(std::numeric_limits<off_t>::max());
  }
}

int open_retrying(const char* path, int flags, mode_t perms) {
  for (;;) {
    const int fd = ::open(path, flags, perms);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

FILE* open_file(const char* path, FileOpenMode mode) {
  if (path == nullptr) return nullptr;
  int flags = O_CLOEXEC;
  const char* stdio_mode = "rb";
  switch (mode) {
    case FileOpenMode::kRead:
      flags |= O_RDONLY;
      stdio_mode = "rb";
      break;
    case FileOpenMode::kUpdate:
      flags |= O_RDWR;
      stdio_mode = "r+b";
      break;
    case FileOpenMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      stdio_mode = "w+b";
      break;
  }
  const int fd = open_retrying(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, stdio_mode);
  if (file == nullptr) ::close(fd);
  return file;
}

bool seek_file(FILE* file, int64_t offset, int whence) {
  if (file == nullptr || !fits_off_t(offset)) return false;
  return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

bool tell_file(FILE* file, int64_t* position) {
  if (file == nullptr || position == nullptr) return false;
  const off_t at = ftello(file);
  if (at < 0) return false;
  *position = static_cast<int64_t>(at);
  return true;
}

bool force_file(FILE* file) {
  if (file == nullptr) return false;
  const int fd = fileno(file);
  if (fd < 0) return false;
  return ::fsync(fd) == 0;
}

bool truncate_file(FILE* file, uint64_t length) {
  if (file == nullptr || length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  const int64_t signed_length = static_cast<int64_t>(length);
  if (!fits_off_t(signed_length)) return false;
  const int fd = fileno(file);
  if (fd < 0) return false;
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(signed_length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool replace_file_utf8(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

RemoveOutcome remove_file_utf8(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return RemoveOutcome::kRemoved;
  return errno == ENOENT ? RemoveOutcome::kMissing : RemoveOutcome::kFailed;
}

bool sync_directory(const char* directory) {
  if (directory == nullptr) return false;
  const int fd = open_retrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace tavrin::v2::port
