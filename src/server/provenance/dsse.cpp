/*
 * Builds the byte string that a signature covers, and turns an envelope into one line of JSON and
 * back. A signer passes type and payload through dsse_pae(), signs the result and stores the raw
 * signature in a DsseEnvelope; Base64 is applied on writing and undone on reading. A reader can
 * therefore give the returned type and payload straight to dsse_pae() to check a signature. No
 * signature is verified here, so an envelope that reads back is merely well formed.
 */
#include "server/provenance/dsse.h"

#include <nlohmann/json.hpp>

#include "fun_base64/base64.h"

namespace brax::server {
namespace {

using nlohmann::json;

// The member `name` of `object` as a string, or nothing.
const std::string* string_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  // Points into `object`, so it is valid only while that JSON value lives unchanged.
  return found->get_ptr<const std::string*>();
}

std::optional<Bytes> decoded(const std::string& text, const char* what,
                             std::string* error) {
  std::string why;
  std::optional<Bytes> bytes = base64_decode_checked(text, &why);
  if (!bytes) *error = std::string(what) + " is not Base64: " + why;
  return bytes;
}

}  // namespace

std::string dsse_pae(std::string_view payload_type, std::string_view payload) {
  std::string encoded = "DSSEv1 ";
  // size() counts bytes, not characters. Type "t" with payload "{}" gives "DSSEv1 1 t 2 {}".
  encoded += std::to_string(payload_type.size()) + " ";
  encoded += payload_type;
  encoded += " " + std::to_string(payload.size()) + " ";
  encoded += payload;
  return encoded;
}

std::string write_dsse_envelope(const DsseEnvelope& envelope) {
  json signatures = json::array();
  for (const DsseSignature& signature : envelope.signatures)
    signatures.push_back({{"keyid", signature.key_id},
                          {"sig", base64_encode(signature.signature)}});
  // Members in name order (nlohmann's), so the line's layout is fixed:
  // payload, payloadType, signatures.
  const json line = {{"payload", base64_encode(as_bytes(envelope.payload))},
                     {"payloadType", envelope.payload_type},
                     {"signatures", std::move(signatures)}};
  // dump() escapes newlines inside strings, so the envelope stays on one line. It throws on
  // ill-formed UTF-8 in the type or a key id; the payload may hold any bytes, being Base64 by now.
  return line.dump() + "\n";
}

std::optional<DsseEnvelope> read_dsse_envelope(std::string_view text,
                                               std::string* error) {
  // Without a newline this is npos and the whole text is taken.
  const std::size_t end = text.find('\n');
  // With exceptions off, bad JSON gives a discarded value, which is_object() refuses.
  const json line = json::parse(text.substr(0, end), nullptr, false);
  if (!line.is_object()) {
    *error = "not a JSON object on its first line";
    return std::nullopt;
  }
  const std::string* payload = string_member(line, "payload");
  const std::string* type = string_member(line, "payloadType");
  const auto signatures = line.find("signatures");
  if (!payload || !type || signatures == line.end() ||
      !signatures->is_array()) {
    *error = "payload, payloadType or signatures missing";
    return std::nullopt;
  }
  DsseEnvelope envelope;
  envelope.payload_type = *type;
  const std::optional<Bytes> body = decoded(*payload, "the payload", error);
  if (!body) return std::nullopt;
  envelope.payload.assign(body->begin(), body->end());
  // One malformed signature refuses the whole envelope, even when others are good.
  for (const json& entry : *signatures) {
    const std::string* sig =
        entry.is_object() ? string_member(entry, "sig") : nullptr;
    if (!sig) {
      *error = "a signature without its sig";
      return std::nullopt;
    }
    std::optional<Bytes> bytes = decoded(*sig, "a signature", error);
    if (!bytes) return std::nullopt;
    // A missing keyid is accepted and becomes an empty string.
    const std::string* key_id = string_member(entry, "keyid");
    envelope.signatures.push_back(
        {key_id ? *key_id : std::string(), std::move(*bytes)});
  }
  if (envelope.signatures.empty()) {
    *error = "no signature";
    return std::nullopt;
  }
  return envelope;
}

}  // namespace brax::server
