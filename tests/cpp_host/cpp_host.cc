// A C++ host that compiled the wire schema itself and links the library: both
// carry the same generated classes, and the process must load and run with a
// single registration of each schema file.
#include <stdio.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define pipe(fds) _pipe((fds), 65536, _O_BINARY)
#define close _close
#else
#include <unistd.h>
#endif

#include <google/protobuf/descriptor.h>
#include <string>

#include "tavrin/v2/control.pb.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"

#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                   \
    }                                                             \
  } while (0)

int main() {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  CHECK(pool->FindMessageTypeByName("tavrin.v2.transport.Envelope") != nullptr);
  CHECK(pool->FindMessageTypeByName("tavrin.v2.control.ControlEnvelope") != nullptr);

  tavrin::v2::transport::Envelope envelope;
  envelope.set_message_id("m-1");
  envelope.set_target("billing");
  envelope.set_kind(tavrin::v2::transport::MESSAGE_KIND_REQUEST);
  (*envelope.mutable_headers())["tenant"] = "acme";
  const std::string bytes = envelope.SerializeAsString();

  // Hand the envelope through the library's frame API and read it back.
  int fds[2];
  CHECK(pipe(fds) == 0);
  CHECK(tavrin_v2_frame_write(fds[1], bytes.data(), bytes.size()) == TAVRIN_V2_STATUS_OK);
  tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(fds[0], 0);
  CHECK(reader != nullptr);
  void* frame = nullptr;
  size_t length = 0;
  CHECK(tavrin_v2_frame_read_try(reader, &frame, &length) == TAVRIN_V2_STATUS_OK);

  tavrin::v2::transport::Envelope back;
  CHECK(back.ParseFromArray(frame, static_cast<int>(length)));
  CHECK(back.target() == "billing");
  CHECK(back.headers().at("tenant") == "acme");
  tavrin_v2_frame_release(frame);
  tavrin_v2_frame_reader_destroy(reader);
  close(fds[0]);
  close(fds[1]);
  puts("cpp host: one schema registration, envelope round trip ok");
  return 0;
}
