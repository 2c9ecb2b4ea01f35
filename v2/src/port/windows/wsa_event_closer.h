// Windows only: closes the WSA event of one file-range send on every way
// out of it.
#ifndef TAVRIN_V2_SRC_PORT_WSA_EVENT_CLOSER_H
#define TAVRIN_V2_SRC_PORT_WSA_EVENT_CLOSER_H

#if defined(_WIN32)
#include <winsock2.h>

namespace tavrin::v2::port {

class WsaEventCloser {
 public:
  explicit WsaEventCloser(WSAEVENT event) : event_(event) {}
  ~WsaEventCloser() {
    if (event_ != nullptr && event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  WsaEventCloser(const WsaEventCloser&) = delete;
  WsaEventCloser& operator=(const WsaEventCloser&) = delete;

 private:
  WSAEVENT event_;
};

}  // namespace tavrin::v2::port

#endif
#endif
