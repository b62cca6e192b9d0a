// The signed envelope a provenance statement travels in: DSSE's JSON form,
// {"payload":<Base64 statement>,"payloadType":<type>,"signatures":[{"keyid":
// <key id>,"sig":<Base64 signature>}]}, written on one line (the .intoto.jsonl
// form, one envelope per line). What is signed is not the JSON but the
// pre-authentication encoding of the type and the payload's bytes:
//
//   "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body
//
// with each LEN the byte count in ASCII decimal, so a signature never covers
// a payload read as another type, and checking one needs no JSON at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace brax::server {

// An in-toto statement's payload type.
inline constexpr std::string_view kInTotoPayloadType =
    "application/vnd.in-toto+json";

// The bytes a signature covers, as above.
std::string dsse_pae(std::string_view payload_type, std::string_view payload);

struct DsseSignature {
  std::string key_id;  // a hint only: never trusted for a decision
  Bytes signature;
};

struct DsseEnvelope {
  std::string payload_type;
  std::string payload;  // decoded
  std::vector<DsseSignature> signatures;
};

// The envelope as one JSON line, ending in a newline.
std::string write_dsse_envelope(const DsseEnvelope& envelope);

// The first line of `text` read as an envelope; nothing, with *error saying
// what is wrong with it, when it is not one (not JSON, a member missing or
// not a string, Base64 that does not decode, no signature).
std::optional<DsseEnvelope> read_dsse_envelope(std::string_view text,
                                               std::string* error);

}  // namespace brax::server
