// The lanes' security sub-config (tavrin_v2_lane_security_config_t) and its
// projection into the transport's PublicTcpSecurityConfig. The file lane and
// the stream lane validate it the same way once they know their roles: the
// client role connects out, the server role listens.
#ifndef TAVRIN_V2_SRC_LANE_SECURITY_H
#define TAVRIN_V2_SRC_LANE_SECURITY_H

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::lane {

// Resets `out` to plaintext with the two roles, then, when `security` is
// given, validates and copies it. -1 refused (size below 56, reserved word
// not 0, mode above 2, a required text missing or a text too long); -2
// allocation; 0 otherwise. In mode 0 the texts are neither checked nor
// copied. A required text: the CA path in mode 2 or for a client; the
// certificate and key for a server, or in mode 2 for a client.
tavrin_v2_status_t validate_security(const tavrin_v2_lane_security_config_t* security, bool client_role,
                                     bool server_role, internal::PublicTcpSecurityConfig* out);

}  // namespace tavrin::v2::lane

#endif
