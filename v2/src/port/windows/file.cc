// Durable file operations on Windows: UTF-16 paths, _commit, _chsize_s and
// MoveFileExW with write-through in place of rename and a directory sync.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <vector>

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

namespace {

HANDLE handle_of(FILE* file) {
  if (file == nullptr) return INVALID_HANDLE_VALUE;
  const int fd = _fileno(file);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_plain_file(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, info) != 0 &&
         (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// A plain file that no other name (hard link) shows: writing it changes
// nothing outside the lane's folder.
bool is_lone_plain_file(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return is_plain_file(handle, info) && info->nNumberOfLinks <= 1;
}

}  // namespace

FILE* open_lane_file(const char* path, LaneFileOpen how, bool exclusive, LaneFileError* error) {
  LaneFileError ignored = LaneFileError::kNone;
  if (error == nullptr) error = &ignored;
  *error = LaneFileError::kFailed;
  if (path == nullptr) return nullptr;
  try {
    std::wstring wide;
    if (!utf8_to_wide(path, wide)) return nullptr;
    const bool read_only = how == LaneFileOpen::kRead;
    // DELETE lets the lane move the file by its handle at publication.
    const DWORD access = read_only ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE | DELETE);
    // Held: others may read it, but not write, move or delete it.
    const DWORD share = exclusive ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    const DWORD disposition = how == LaneFileOpen::kCreateNew ? CREATE_NEW : OPEN_EXISTING;
    // The reparse point itself is opened, never what it points at.
    HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        *error = LaneFileError::kMissing;
      } else if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        *error = LaneFileError::kExists;
      } else if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
        *error = LaneFileError::kBusy;
      }
      return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_lone_plain_file(handle, &info)) {
      *error = LaneFileError::kNotRegular;
      CloseHandle(handle);
      return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), (read_only ? _O_RDONLY : _O_RDWR) | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      return nullptr;
    }
    FILE* file = _fdopen(fd, read_only ? "rb" : "r+b");
    if (file == nullptr) {
      _close(fd);  // closes the handle too
      return nullptr;
    }
    *error = LaneFileError::kNone;
    return file;
  } catch (...) {
    return nullptr;
  }
}

bool path_names_file(FILE* file, const char* path, uint64_t size) {
  if (path == nullptr) return false;
  try {
    const HANDLE held = handle_of(file);
    BY_HANDLE_FILE_INFORMATION held_info;
    if (held == INVALID_HANDLE_VALUE || !is_plain_file(held, &held_info) || held_info.nNumberOfLinks != 1) {
      return false;
    }
    std::wstring wide;
    if (!utf8_to_wide(path, wide)) return false;
    // Attributes only: no share mode stands in the way.
    HANDLE named = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION named_info;
    const bool same = is_plain_file(named, &named_info) &&
                      named_info.dwVolumeSerialNumber == held_info.dwVolumeSerialNumber &&
                      named_info.nFileIndexHigh == held_info.nFileIndexHigh &&
                      named_info.nFileIndexLow == held_info.nFileIndexLow;
    CloseHandle(named);
    const uint64_t held_size = (static_cast<uint64_t>(held_info.nFileSizeHigh) << 32) | held_info.nFileSizeLow;
    return same && held_size == size;
  } catch (...) {
    return false;
  }
}

bool publish_open_file(FILE* file, const std::string& from, const std::string& to) {
  (void)from;  // the handle names the file
  try {
    const HANDLE held = handle_of(file);
    if (held == INVALID_HANDLE_VALUE) return false;
    std::wstring wide;
    if (!utf8_to_wide(to.c_str(), wide)) return false;
    // A rename by handle needs a full path unless it stays in the folder.
    const DWORD full_chars = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full_chars == 0) return false;
    std::wstring full(full_chars, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), full_chars, full.data(), nullptr);
    if (written == 0 || written >= full_chars) return false;
    full.resize(written);
    const size_t name_bytes = full.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    memcpy(info->FileName, full.data(), name_bytes);
    if (SetFileInformationByHandle(held, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) == 0) return false;
    // In place of MoveFileExW's write-through.
    return FlushFileBuffers(held) != 0;
  } catch (...) {
    return false;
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
