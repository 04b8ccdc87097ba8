#pragma once
// The debug text of a message, for log lines only:
//   SyncRouteInfoResponse { is_initiator: true, session_id: 5, error: Some(DuplicatePeerId) }
// The record name, then every field by its schema name in record order (plain fields in declaration order, then
// the oneofs). Enum values show their name, or the number when the enum does not name it; optional values and
// message fields are Some(...) or None; a oneof is Some(Alternative(value)) or None; lists are [a, b]; maps are
// {key: value} in ascending key order; a message without fields is its bare name.
//
// Fields that hold a secret, or a value derived from one (network secret, private key, group secret, credential
// secret, user token, session root key, secret proofs and digests), show only whether they are set: <redacted>.

#include <string>

#include <google/protobuf/message.h>

namespace tarnwick::proto {

std::string debug_text(const google::protobuf::Message& message);

}  // namespace tarnwick::proto
