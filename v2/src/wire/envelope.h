// Envelope views: the routing fields of a serialized Envelope as owned C
// strings and numbers, and the rules an envelope must obey.
#ifndef TAVRIN_V2_SRC_ENVELOPE_H
#define TAVRIN_V2_SRC_ENVELOPE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"

// MessageKind numbers the rules look at.
enum {
  TAVRIN_V2_MESSAGE_KIND_UNSPECIFIED = 0,
  TAVRIN_V2_MESSAGE_KIND_REQUEST = 1,
  TAVRIN_V2_MESSAGE_KIND_RESPONSE = 2,
  TAVRIN_V2_MESSAGE_KIND_EVENT = 3,
};

struct tavrin_v2_envelope_header_t {
  char* key;
  char* value;
};

struct tavrin_v2_envelope_view_t {
  tavrin_v2_envelope_header_t* headers;  // NULL when there are none
  size_t header_count;
  char* message_id;
  char* correlation_id;
  char* source;
  char* target;
  char* reply_to;
  char* message_type;
  uint32_t kind;
  uint32_t one_way;
  int32_t timeout_ms;
  uint32_t payload_schema_version;
  uint32_t payload_format;
  uint32_t delivery_hint;
};

extern "C" {

tavrin_v2_envelope_view_t* tavrin_v2_envelope_view_init(tavrin_v2_envelope_view_t* view);
void tavrin_v2_envelope_view_cleanup(tavrin_v2_envelope_view_t* view);
// Releases what the view held, then fills it. Clean up after every call,
// failed or not.
tavrin_v2_status_t tavrin_v2_transport_parse_envelope_view(const uint8_t* bytes, size_t len,
                                                           tavrin_v2_envelope_view_t* view, char* err,
                                                           size_t err_cap);
// 0 when the envelope obeys the rules of its kind, else -1 with the first
// rule it breaks.
tavrin_v2_status_t tavrin_v2_validate_envelope_semantics(const tavrin_v2_envelope_view_t* view, char* err,
                                                         size_t err_cap);
bool tavrin_v2_delivery_hint_is_router_default(uint32_t hint);

}  // extern "C"

#endif
