/*
 * Keeps an Ed25519 key pair on disk, signs with it, and checks signatures against a public key in
 * PEM. load_or_make() comes first: it reads or makes the private key, then derives the public PEM
 * and the id from it, and any failure that would leave the key unusable stops the server. The
 * resulting SigningKey does not change afterwards. public_key_id() and verify_signature() need no
 * SigningKey and report failures to their caller, so they also work where just the public half is
 * at hand.
 */
#include "server/provenance/signing_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/openssl_error.h"
#include "server/digest/sha256.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivateKeyFile = "signing-key.pem";
constexpr const char* kPublicKeyFile = "signing.pub";
constexpr std::size_t kSignatureSize = 64;

// This deleter and the two after it let unique_ptr free OpenSSL's objects on every return path.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// What a memory BIO holds, as text.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the caller frees the
  // BIO.
  return length > 0 ? std::string(data, static_cast<std::size_t>(length))
                    : std::string();
}

PKey read_public_pem(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, which holds because it does not outlive
  // this function. The explicit length means the view needs no terminating NUL.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

std::optional<std::string> id_of(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, so it has to be released with
  // OPENSSL_free, and only after the digest has been taken from it.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::nullopt;
  std::optional<std::string> id =
      sha256_hex(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return id;
}

// Writes `text` to `path` through a temporary file renamed into place, so a
// crash never leaves half a key that a later start would take.
void write_at_start(const fs::path& path, const std::string& text,
                    mode_t mode) {
  // In the same directory, so that rename() stays within one file system and replaces the target
  // in a single step. A leftover from an interrupted start is unlinked first, or O_EXCL would
  // refuse to create the file.
  const fs::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());
  FileDescriptor file(
      ::open(temporary.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // The umask can take bits away from the mode given to open(): under 077, 0644 would become 0600.
  // fchmod() sets the exact mode.
  bool written = file.get() >= 0 && ::fchmod(file.get(), mode) == 0;
  // write() may take only part of the text: if 100 of 119 bytes go out, the next round asks for
  // the remaining 19. An interrupted call is repeated; any other error, or no progress, ends the
  // loop as a failure.
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t wrote =
        ::write(file.get(), text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) at += static_cast<std::size_t>(wrote);
  }
  // The data is synced before the rename, so the final name does not come to stand for contents
  // that have not reached the disk.
  if (!written || ::fsync(file.get()) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0)
    fatal_stop_errno("Failed to write " + path.string(), errno);
}

PKey make_key(const fs::path& directory) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key)
    fatal_stop("Failed to make the signing key", describe_openssl_error());
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM is unencrypted and the modes of the file and its directory are
  // what keep it private.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr,
                                       0, nullptr, nullptr) != 1)
    fatal_stop("Failed to make the signing key", describe_openssl_error());
  // Stored before it is returned, so nothing is signed with a key that the next start could not
  // load.
  write_at_start(directory / kPrivateKeyFile, bio_text(bio.get()), 0600);
  return key;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct SigningKey::Key {
  PKey key;
};

fs::path signing_directory(const fs::path& state_dir) {
  return state_dir / "signing";
}

fs::path signing_public_key(const fs::path& state_dir) {
  return signing_directory(state_dir) / kPublicKeyFile;
}

std::unique_ptr<SigningKey> SigningKey::load_or_make(
    const fs::path& directory) {
  make_directories_at_start(directory);
  // Set on every start, so a directory that already existed with a wider mode is narrowed before a
  // key is read or written.
  if (::chmod(directory.c_str(), 0700) != 0)
    fatal_stop_errno("Failed to make " + directory.string() + " private",
                     errno);
  const fs::path private_path = directory / kPrivateKeyFile;
  PKey key;
  Bytes contents;
  const int error_number = read_whole_file(private_path.string(), contents);
  // Only a missing file leads to a new key. Any other error, such as a denied read, stops the
  // server, because a new key would be renamed over the old one and change the key id.
  if (error_number == ENOENT) {
    key = make_key(directory);
  } else if (error_number != 0) {
    fatal_stop_errno("Failed to read the signing key " + private_path.string(),
                     error_number);
  } else {
    Bio bio(
        BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    if (bio)
      key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can hold other kinds of key, while sign() relies on Ed25519 by naming no digest and
    // expecting 64 bytes.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
      fatal_stop("Failed to read the signing key " + private_path.string(),
                 "it is not an Ed25519 key in PEM; move it away and a new "
                 "one is made at the next start");
    ::chmod(private_path.c_str(), 0600);
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    fatal_stop("Failed to write the signing key's public half",
               describe_openssl_error());
  const std::string public_pem = bio_text(bio.get());
  const std::optional<std::string> id = id_of(key.get());
  if (!id)
    fatal_stop("Failed to digest the signing key", describe_openssl_error());
  // Written again whenever it differs, so it always matches the key.
  const fs::path public_path = directory / kPublicKeyFile;
  if (read_file_text(public_path.string()) != public_pem)
    write_at_start(public_path, public_pem, 0644);
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<SigningKey>(new SigningKey(
      std::make_unique<Key>(Key{std::move(key)}), public_pem, *id));
}

SigningKey::SigningKey(std::unique_ptr<Key> key, std::string public_pem,
                       std::string key_id)
    : key_(std::move(key)),
      public_pem_(std::move(public_pem)),
      key_id_(std::move(key_id)) {}

// Defined where Key is complete, as unique_ptr needs in order to delete it.
SigningKey::~SigningKey() = default;

std::optional<Bytes> SigningKey::sign(ByteView message) const {
  // A new context for each call, so calls share nothing but the key.
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  Bytes signature(kSignatureSize);
  // In and out: the buffer's capacity before the call, the signature's size after it.
  std::size_t length = signature.size();
  // Ed25519 signs the message itself: no digest is named.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                         key_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(),
                     message.size()) != 1)
    return std::nullopt;
  signature.resize(length);
  return signature;
}

std::optional<std::string> public_key_id(std::string_view public_pem,
                                         std::string* error) {
  const PKey key = read_public_pem(public_pem);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "not an Ed25519 public key in PEM";
    return std::nullopt;
  }
  std::optional<std::string> id = id_of(key.get());
  if (!id) *error = "SHA-256 failed: " + describe_openssl_error();
  return id;
}

Outcome verify_signature(std::string_view public_pem, ByteView message,
                         ByteView signature) {
  const PKey key = read_public_pem(public_pem);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return Outcome::failure("the key is not an Ed25519 public key in PEM");
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                                       key.get()) != 1)
    return Outcome::failure("cannot verify: " + describe_openssl_error());
  // 1 means a match; 0 and negative values, for a mismatch or an error, are both treated as
  // failure below.
  const int verified =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       message.data(), message.size());
  // A failed check can leave entries in OpenSSL's error queue for this thread, which a later,
  // unrelated describe_openssl_error() might otherwise report.
  ERR_clear_error();
  if (verified != 1)
    return Outcome::failure("the signature does not match the statement");
  return Outcome::success();
}

}  // namespace brax::server
