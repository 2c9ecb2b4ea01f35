// Durable file operations on Linux and macOS.
#include "v2/src/port/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

FILE* open_lane_file(const char* path, LaneFileOpen how, bool exclusive, LaneFileError* error) {
  LaneFileError ignored = LaneFileError::kNone;
  if (error == nullptr) error = &ignored;
  *error = LaneFileError::kFailed;
  if (path == nullptr) return nullptr;
  // Non-blocking only while opening: a FIFO planted in the file's place
  // must not hold the open.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const char* stdio_mode = "r+b";
  switch (how) {
    case LaneFileOpen::kExisting:
      flags |= O_RDWR;
      break;
    case LaneFileOpen::kCreateNew:
      // O_EXCL never follows a link, not even a dangling one.
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case LaneFileOpen::kRead:
      flags |= O_RDONLY;
      stdio_mode = "rb";
      break;
  }
  const int fd = open_retrying(path, flags, 0666);
  if (fd < 0) {
    if (errno == ENOENT) {
      *error = LaneFileError::kMissing;
    } else if (errno == EEXIST) {
      *error = LaneFileError::kExists;
    } else if (errno == ELOOP || errno == EMLINK || errno == ENXIO || errno == EISDIR) {
      // ELOOP (EMLINK on some BSDs): the name is a link; ENXIO: a socket
      // or a device without a reader; EISDIR: a directory.
      *error = LaneFileError::kNotRegular;
    }
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // A second name is a hard link: O_NOFOLLOW does not see it, and writing
  // would change a file that a name outside the folder also shows.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    *error = LaneFileError::kNotRegular;
    ::close(fd);
    return nullptr;
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (exclusive) {
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // A file system without flock gives no hold, but no refusal either.
    if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
      *error = errno == EWOULDBLOCK ? LaneFileError::kBusy : LaneFileError::kFailed;
      ::close(fd);
      return nullptr;
    }
  }
  FILE* file = fdopen(fd, stdio_mode);
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  *error = LaneFileError::kNone;
  return file;
}

bool path_names_file(FILE* file, const char* path, uint64_t size) {
  if (file == nullptr || path == nullptr) return false;
  const int fd = fileno(file);
  struct stat held;
  struct stat named;
  if (fd < 0 || ::fstat(fd, &held) != 0 || ::lstat(path, &named) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
         held.st_nlink == 1 && held.st_size >= 0 && static_cast<uint64_t>(held.st_size) == size;
}

bool publish_open_file(FILE* file, const std::string& from, const std::string& to) {
  if (file == nullptr) return false;
  const int fd = fileno(file);
  struct stat held;
  struct stat named;
  if (fd < 0 || ::fstat(fd, &held) != 0) return false;
  const auto names_held = [&](const std::string& path) {
    return ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
  };
  if (!names_held(from)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // No rename goes by inode: a file swapped in between the check and the
  // rename is taken back out rather than left published.
  if (names_held(to)) return true;
  (void)::unlink(to.c_str());
  return false;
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
