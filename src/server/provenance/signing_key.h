// The server's signing key: an Ed25519 key pair in <state>/signing/, made at
// the first start like the TLS key and never shown to a build (the sandbox
// mounts nothing of the state directory). It signs each successful job's
// provenance statement; anyone holding the public key checks the signature
// offline, with brax_server verify-provenance or with openssl alone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "server/outcome.h"

namespace brax::server {

// <state>/signing: signing-key.pem (PKCS#8, mode 0600) and signing.pub
// (SubjectPublicKeyInfo PEM, mode 0644), in a directory of mode 0700.
std::filesystem::path signing_directory(const std::filesystem::path& state_dir);
std::filesystem::path signing_public_key(
    const std::filesystem::path& state_dir);

class SigningKey {
 public:
  // The key in `directory`, made there when it holds none. Fatal stop (this
  // runs at start-up) when it cannot be read, is not an Ed25519 key, or
  // cannot be made.
  static std::unique_ptr<SigningKey> load_or_make(
      const std::filesystem::path& directory);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 64-byte Ed25519 signature of `message`; nothing when OpenSSL fails.
  std::optional<Bytes> sign(ByteView message) const;

  // The public key as PEM (what signing.pub holds) and its id: the SHA-256,
  // in hex, of its DER form (openssl pkey -pubin -outform DER | sha256sum).
  const std::string& public_pem() const { return public_pem_; }
  const std::string& key_id() const { return key_id_; }

 private:
  struct Key;
  SigningKey(std::unique_ptr<Key> key, std::string public_pem,
             std::string key_id);

  std::unique_ptr<Key> key_;
  const std::string public_pem_;
  const std::string key_id_;
};

// The id (as key_id above) of the Ed25519 public key in `public_pem`, or
// nothing with *error saying why it is not one.
std::optional<std::string> public_key_id(std::string_view public_pem,
                                         std::string* error);

// Whether `signature` is the Ed25519 signature of `message` under the public
// key in `public_pem`; the failure says which of the two did not hold.
Outcome verify_signature(std::string_view public_pem, ByteView message,
                         ByteView signature);

}  // namespace brax::server
