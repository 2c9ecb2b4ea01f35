#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "v2/src/port/file.h"
#include "v2/src/port/linux/pipe_write.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::port {

ssize_t WritevNoSigpipe(int fd, const struct iovec iov[2]) {
  return writev_without_sigpipe(fd, iov);
}

void GrowFramePipe(int fd) {
  // Sizes are powers of two pages; this is the first above the default.
  constexpr int kFramePipeBytes = 128 * 1024;
  // A pipe someone sized on purpose keeps its size.
  if (fcntl(fd, F_GETPIPE_SZ) == static_cast<int>(kDefaultPipeBytes)) (void)fcntl(fd, F_SETPIPE_SZ, kFramePipeBytes);
}

bool PipeUnreadBytes(int fd, uint64_t* out) {
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return false;
  *out = static_cast<uint64_t>(unread);
  return true;
}

bool ThreadRunQueueWait(uint64_t* waited_ns, uint64_t* runs) {
  // Opened for each look, so that no thread of the host's keeps a
  // descriptor of the library's open.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "time on the processor, time waiting for it, times run", in ns.
  char text[96];
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  unsigned long long ran = 0, waited = 0, count = 0;
  if (sscanf(text, "%llu %llu %llu", &ran, &waited, &count) != 3) return false;
  *waited_ns = waited;
  *runs = count;
  return true;
}

int UsableProcessors() {
  cpu_set_t set;
  // A process whose main thread has ended keeps it as a zombie that may
  // not answer: then the calling thread's mask is the best there is.
  if (sched_getaffinity(getpid(), sizeof(set), &set) != 0 && sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

int CreateEventCounter() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int OpenSocket(int family, int type, int protocol) {
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int AcceptSocket(int listener) { return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

void start_writeback(FILE* file, uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off64_t>::max());
  if (file == nullptr || length == 0 || offset > kMax || length > kMax - offset) return;
  const int fd = fileno(file);
  if (fd < 0) return;
  // Errors are left to the force that follows.
  (void)sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace tavrin::v2::port
