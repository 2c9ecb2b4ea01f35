// Zero-copy file-range send on Windows: overlapped TransmitFile in chunks,
// waited on in short slices so a stop, a cancel or a stalled receiver ends
// the send promptly.
#include "v2/src/file/socket_io.h"

#include <io.h>
#include <stdio.h>

#include <mswsock.h>
#include <windows.h>

#include "v2/src/port/port.h"
#include "v2/src/port/windows/wsa_event_closer.h"

namespace tavrin::v2::file_lane {

namespace {

// WSAID_TRANSMITFILE: {B5367DF0-CBAC-11CF-95CA-00805F48A192}.
const GUID kTransmitFileId = {0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};

using TransmitFileFn = BOOL(PASCAL*)(SOCKET, HANDLE, DWORD, DWORD, LPOVERLAPPED, LPTRANSMIT_FILE_BUFFERS, DWORD);

constexpr DWORD kSliceMs = 100;

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

constexpr DWORD kCancelRetryMs = 20;

// Cancels the pending chunk and waits until Windows is done with the
// overlapped structure (it lives on our stack). The cancel is repeated
// until the chunk ends: wine can report a just-started TransmitFile as not
// found (ERROR_NOT_FOUND) while it is still pending, and a single cancel
// then leaves the wait below blocked for good.
void cancel_and_drain(SOCKET s, OVERLAPPED* overlapped) {
  for (;;) {
    CancelIoEx(reinterpret_cast<HANDLE>(s), overlapped);
    if (WSAWaitForMultipleEvents(1, &overlapped->hEvent, FALSE, kCancelRetryMs, FALSE) != WSA_WAIT_TIMEOUT) break;
  }
  DWORD transferred = 0;
  DWORD flags = 0;
  WSAGetOverlappedResult(s, overlapped, &transferred, TRUE, &flags);
}

}  // namespace

tavrin_v2_status_t platform_send_file_range(int fd, FILE* file, uint64_t offset, uint64_t length,
                                            uint32_t timeout_ms, const std::atomic<bool>* stop,
                                            const std::atomic<bool>* cancel, FileSendProgress progress,
                                            void* progress_context, char* text, size_t text_size) noexcept {
  if (fd == -1 || file == nullptr || length > UINT64_MAX - offset) return TAVRIN_V2_STATUS_INVALID_ARG;
  const int file_fd = _fileno(file);
  const HANDLE handle = port::OsHandle(file_fd);
  LARGE_INTEGER size = {};
  if (handle == nullptr || !GetFileSizeEx(handle, &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) < offset + length) {
    set_send_text(text, text_size, "source file unavailable or changed");
    return TAVRIN_V2_STATUS_IO;
  }
  if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) {
    set_send_text(text, text_size, "source file seek failed");
    return TAVRIN_V2_STATUS_IO;
  }

  const SOCKET s = as_socket(fd);
  TransmitFileFn transmit_file = nullptr;
  GUID id = kTransmitFileId;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &transmit_file, sizeof(transmit_file),
               &returned, nullptr, nullptr) != 0 ||
      transmit_file == nullptr) {
    set_send_text(text, text_size, "TransmitFile extension unavailable");
    return TAVRIN_V2_STATUS_IO;
  }
  const WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    set_send_text(text, text_size, "TransmitFile event allocation failed");
    return TAVRIN_V2_STATUS_IO;
  }
  port::WsaEventCloser closer(event);
  if (length == 0) return TAVRIN_V2_STATUS_OK;

  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  SteadyNs deadline = internal::steady_now_ns() + timeout_ns;
  uint64_t sent = 0;
  while (sent < length) {
    if (any_flag_set(stop, cancel)) {
      set_send_text(text, text_size, "file send canceled");
      return TAVRIN_V2_STATUS_CLOSED;
    }
    if (internal::steady_now_ns() >= deadline) {
      set_send_text(text, text_size, "file send deadline expired");
      return TAVRIN_V2_STATUS_WOULD_BLOCK;
    }
    const uint64_t left = length - sent;
    const DWORD count = static_cast<DWORD>(left < kZeroCopyChunk ? left : kZeroCopyChunk);
    const uint64_t position = offset + sent;
    OVERLAPPED overlapped = {};
    overlapped.Offset = static_cast<DWORD>(position & 0xffffffffu);
    overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
    overlapped.hEvent = event;
    if (!WSAResetEvent(event)) {
      set_send_text(text, text_size, "TransmitFile event reset failed");
      return TAVRIN_V2_STATUS_IO;
    }
    if (!transmit_file(s, handle, count, 0, &overlapped, nullptr, 0)) {
      const int error = WSAGetLastError();
      if (error != WSA_IO_PENDING && error != ERROR_IO_PENDING) {
        set_send_text(text, text_size, "TransmitFile failed");
        return TAVRIN_V2_STATUS_IO;
      }
    }
    // The event is set on completion whether the call finished at once or
    // is still pending.
    for (;;) {
      const bool canceled = any_flag_set(stop, cancel);
      const SteadyNs now = internal::steady_now_ns();
      if (canceled || now >= deadline) {
        cancel_and_drain(s, &overlapped);
        set_send_text(text, text_size, canceled ? "file send canceled" : "file send deadline expired");
        return canceled ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_WOULD_BLOCK;
      }
      int64_t left_ms = (deadline - now + 999999) / 1000000;
      if (left_ms < 1) left_ms = 1;
      const DWORD slice = left_ms < kSliceMs ? static_cast<DWORD>(left_ms) : kSliceMs;
      const DWORD waited = WSAWaitForMultipleEvents(1, &event, FALSE, slice, FALSE);
      if (waited == WSA_WAIT_EVENT_0) break;
      if (waited == WSA_WAIT_TIMEOUT) continue;
      cancel_and_drain(s, &overlapped);
      set_send_text(text, text_size, "TransmitFile wait failed");
      return TAVRIN_V2_STATUS_IO;
    }
    DWORD transferred = 0;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags)) {
      char message[192];
      snprintf(message, sizeof(message),
               "TransmitFile completion failed (winsock=%d, offset=%llu, count=%lu, internal=%llu)",
               WSAGetLastError(), static_cast<unsigned long long>(position), static_cast<unsigned long>(count),
               static_cast<unsigned long long>(overlapped.Internal));
      set_send_text(text, text_size, message);
      return TAVRIN_V2_STATUS_IO;
    }
    if (transferred < count) {
      set_send_text(text, text_size, "TransmitFile completed partially");
      return TAVRIN_V2_STATUS_IO;
    }
    sent += count;
    deadline = internal::steady_now_ns() + timeout_ns;
    if (progress != nullptr) progress(progress_context, position + count);
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::file_lane
