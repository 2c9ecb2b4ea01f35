// Durable file operations on Windows: UTF-16 paths, _commit, _chsize_s and
// MoveFileExW with write-through in place of rename and a directory sync.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <errno.h>
#include <io.h>
#include <stdio.h>

#include <limits>

#include "v2/src/port/file.h"

namespace tavrin::v2::port {

bool utf8_to_wide(const char* utf8, std::wstring& out) {
  if (utf8 == nullptr) return false;
  try {
    const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (chars < 1) return false;
    out.assign(static_cast<size_t>(chars), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), chars) != chars) return false;
    out.resize(static_cast<size_t>(chars) - 1);
    return true;
  } catch (...) {
    return false;
  }
}

FILE* open_file(const char* path, FileOpenMode mode) {
  if (path == nullptr) return nullptr;
  try {
    std::wstring wide;
    if (!utf8_to_wide(path, wide)) return nullptr;
    const wchar_t* wide_mode = L"rb";
    switch (mode) {
      case FileOpenMode::kRead:
        wide_mode = L"rb";
        break;
      case FileOpenMode::kUpdate:
        wide_mode = L"r+b";
        break;
      case FileOpenMode::kCreate:
        wide_mode = L"w+b";
        break;
    }
    return _wfopen(wide.c_str(), wide_mode);
  } catch (...) {
    return nullptr;
  }
}

bool seek_file(FILE* file, int64_t offset, int whence) {
  if (file == nullptr) return false;
  return _fseeki64(file, static_cast<__int64>(offset), whence) == 0;
}

bool tell_file(FILE* file, int64_t* position) {
  if (file == nullptr || position == nullptr) return false;
  const __int64 at = _ftelli64(file);
  if (at < 0) return false;
  *position = static_cast<int64_t>(at);
  return true;
}

bool force_file(FILE* file) {
  if (file == nullptr) return false;
  const int fd = _fileno(file);
  if (fd < 0) return false;
  return _commit(fd) == 0;
}

// No ranged write-back request on Windows; _commit does all the work.
void start_writeback(FILE*, uint64_t, uint64_t) {}

bool truncate_file(FILE* file, uint64_t length) {
  if (file == nullptr || length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  const int fd = _fileno(file);
  if (fd < 0) return false;
  return _chsize_s(fd, static_cast<__int64>(length)) == 0;
}

bool replace_file_utf8(const std::string& from, const std::string& to) {
  try {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!utf8_to_wide(from.c_str(), wide_from) || !utf8_to_wide(to.c_str(), wide_to)) return false;
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  } catch (...) {
    return false;
  }
}

RemoveOutcome remove_file_utf8(const std::string& path) {
  try {
    std::wstring wide;
    if (!utf8_to_wide(path.c_str(), wide)) return RemoveOutcome::kFailed;
    if (_wremove(wide.c_str()) == 0) return RemoveOutcome::kRemoved;
    return errno == ENOENT ? RemoveOutcome::kMissing : RemoveOutcome::kFailed;
  } catch (...) {
    return RemoveOutcome::kFailed;
  }
}

bool sync_directory(const char*) { return true; }

}  // namespace tavrin::v2::port
