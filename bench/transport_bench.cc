// TCP transport round trips over loopback: one provider serves with an echo
// handler, another submits, in both connection modes; a bare blocking TCP
// ping-pong of the same sizes is the floor the transport is measured
// against. Time per iteration is the time of one exchange.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/tcp/provider.h"

namespace {

tavrin_v2_tcp_connection_config_t connection_config(uint32_t mode) {
  if (mode == 1) return {sizeof(tavrin_v2_tcp_connection_config_t), 1, 1, 0xF, 0x1, 0xE, 1, 8, 0, 1024, 30000};
  return {sizeof(tavrin_v2_tcp_connection_config_t), 1, 0, 0x1, 0, 1, 1, 0, 0, 0, 0};
}

tavrin_v2_status_t echo_handler(void*, const uint8_t* envelope, size_t length, uint32_t, uint32_t* kind,
                                uint8_t** reply, size_t* reply_length, uint32_t* reason, char* detail, size_t) {
  *reply = static_cast<uint8_t*>(tavrin_v2_alloc(length));
  if (*reply == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  memcpy(*reply, envelope, length);
  *reply_length = length;
  *kind = 1;
  *reason = 0;
  detail[0] = '\0';
  return TAVRIN_V2_STATUS_OK;
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// Arguments: connection mode (both sides), envelope size.
void BM_ProviderRoundTrip(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const tavrin_v2_tcp_connection_config_t config = connection_config(mode);

  tavrin_v2_transport_provider_t* server = tavrin_v2_transport_provider_create();
  tavrin_v2_transport_provider_t* client = tavrin_v2_transport_provider_create();
  tavrin_v2_transport_provider_configure_tcp_connection(server, &config);
  tavrin_v2_transport_provider_configure_tcp_connection(client, &config);
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const uint16_t candidate = free_port();
    if (tavrin_v2_transport_provider_start(server, "127.0.0.1", candidate, 0, echo_handler, nullptr, nullptr,
                                           nullptr) == TAVRIN_V2_STATUS_OK) {
      port = candidate;
    }
  }
  tavrin_v2_transport_provider_start(client, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (port == 0) state.SkipWithError("no port to serve on");

  const std::vector<uint8_t> envelope(size, 0x5a);
  uint64_t failures = 0;
  for (auto _ : state) {
    uint32_t kind = 0;
    uint8_t* reply = nullptr;
    size_t reply_length = 0;
    tavrin_v2_transport_failure_t failure;
    const tavrin_v2_status_t rc =
        tavrin_v2_transport_provider_submit_remote(client, envelope.data(), size, "127.0.0.1", port, 5000, &kind,
                                                   &reply, &reply_length, nullptr, &failure, nullptr, 0);
    if (rc != TAVRIN_V2_STATUS_OK || reply_length != size) ++failures;
    tavrin_v2_free(reply);
  }
  tavrin_v2_transport_provider_stats_t stats = {};
  tavrin_v2_transport_provider_get_stats(client, &stats);
  tavrin_v2_transport_provider_destroy(client);
  tavrin_v2_transport_provider_destroy(server);
  if (failures != 0) state.SkipWithError("an exchange failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  state.counters["connections"] = static_cast<double>(stats.connections_opened);
}
// Mode 0 opens (and leaves in TIME_WAIT) one connection per exchange, so
// its runs are kept short enough not to exhaust the ephemeral ports.
BENCHMARK(BM_ProviderRoundTrip)
    ->ArgNames({"mode", "bytes"})
    ->Args({0, 64})
    ->Args({0, 65536})
    ->Iterations(3000)
    ->UseRealTime();
BENCHMARK(BM_ProviderRoundTrip)->ArgNames({"mode", "bytes"})->Args({1, 64})->Args({1, 65536})->UseRealTime();

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool recv_all(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The physical floor: blocking sockets with TCP_NODELAY, the payload there
// and back, no framing, no threads handing work over.
void BM_BareTcpPingPong(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
  listen(listener, 1);
  socklen_t length = sizeof(a);
  getsockname(listener, reinterpret_cast<struct sockaddr*>(&a), &length);

  std::thread echo([listener, size] {
    const int fd = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buffer(size);
    while (recv_all(fd, buffer.data(), size) && send_all(fd, buffer.data(), size)) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));

  std::vector<char> out(size, 0x5a);
  std::vector<char> in(size);
  bool ok = true;
  for (auto _ : state) {
    ok = ok && send_all(fd, out.data(), size) && recv_all(fd, in.data(), size);
  }
  close(fd);
  echo.join();
  close(listener);
  if (!ok) state.SkipWithError("ping-pong failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_BareTcpPingPong)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
