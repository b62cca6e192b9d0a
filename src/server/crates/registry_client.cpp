/*
 * Turns a crate's name, version and checksum into a download address and fetches the body with
 * libcurl. A download takes a slot, gets the address template (kept from before or read from the
 * registry's config.json), fills in its markers and runs one transfer; a reply that is not the
 * wanted body becomes a FetchResult saying why. Each transfer has its own curl handle, while
 * connections, TLS sessions and name look-ups live in one share handle guarded by per-table
 * mutexes. The template and its time are the other shared state, under their own mutex. Curl's
 * global set-up must come before the share handle is made.
 */
#include "server/crates/registry_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/fatal.h"
#include "common/file_descriptor.h"

namespace brax::server {
namespace {

// config.json is asked for again after this long, so a registry that moves
// its downloads is followed without a restart.
constexpr auto kTemplateLifetime = std::chrono::minutes(10);
// 64 << 10 is 65536 bytes; a longer config.json ends as kRefused, just as an oversized crate does.
constexpr std::uint64_t kMaxConfigSize = 64 << 10;
constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One mutex per kind of shared data; curl holds one only while it reads or
// changes that table, never across a transfer.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

// The kind of data indexes the array. The requested access is ignored: a plain mutex has no shared
// mode, so readers also take turns.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  (*static_cast<ShareLocks*>(user))[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  (*static_cast<ShareLocks*>(user))[data].unlock();
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  Bytes body;
  // Set both when the body outgrows the limit and when curl refuses the announced size, so callers
  // need not tell the two apart.
  bool too_large = false;
  std::string error;  // curl's own text when code != CURLE_OK
};

// Borrowed pointers into the Reply that http_get is filling, valid for as long as that transfer
// runs.
struct Sink {
  Bytes* body;
  std::uint64_t limit;
  bool* too_large;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count,
                      void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Tested before the insert, so the body never exceeds the limit: with 65000 of 65536 bytes held,
  // a block of 536 still fits and one of 537 is turned away. This also catches a reply that
  // announced no length.
  if (sink.body->size() + bytes > sink.limit) {
    *sink.too_large = true;
    return 0;  // ends the transfer
  }
  sink.body->insert(sink.body->end(), data, data + bytes);
  return bytes;
}

// Adds the operator's CA to the trust store curl set up from the system's.
CURLcode add_extra_ca(CURL*, void* ssl_context, void* user) {
  const std::string& pem = *static_cast<const std::string*>(user);
  // The store still belongs to the SSL_CTX, so it is not freed here.
  X509_STORE* store =
      SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  // The BIO reads the text in place without copying it, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> input(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  // Reads one certificate per turn, so a bundle of several works; a null ends the loop.
  while (X509* certificate =
             PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  // With no certificate added the transfer fails, rather than going on with the system's store
  // alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void initialise_curl() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Reply http_get(const std::string& url, const RegistrySettings& settings,
               const std::string& ca_pem, std::uint64_t limit, CURLSH* share) {
  initialise_curl();
  Reply reply;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    reply.code = CURLE_FAILED_INIT;
    reply.error = "curl_easy_init failed";
    return reply;
  }
  // Starts empty, so that after the transfer an empty text means curl gave no detail and the
  // generic message for the code is used.
  char error[CURL_ERROR_SIZE] = "";
  Sink sink{&reply.body, limit, &reply.too_large};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have a protocol list of their own; this one keeps a redirect from leading to plain
  // HTTP.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(settings.transfer_timeout.count()));
  // Lets curl stop before the body when the announced length is too big; take_body enforces the
  // same limit as bytes arrive.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "brax_server");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (!ca_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca_pem);
  }
  reply.code = curl_easy_perform(curl);
  // After redirects this is the last response's status, and 0 when none came. An HTTP error such
  // as 404 still leaves the code at CURLE_OK, so callers test both.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.code == CURLE_FILESIZE_EXCEEDED) reply.too_large = true;
  if (reply.code != CURLE_OK)
    reply.error = error[0] != '\0' ? error : curl_easy_strerror(reply.code);
  return reply;
}

// How a reply that is not the wanted body ends the fetch.
FetchResult failed(const Reply& reply, std::string url, std::uint64_t limit) {
  FetchResult result;
  result.url = std::move(url);
  // Has to come first: a transfer cut off for its size also carries a curl error code and would
  // otherwise be reported as unreachable.
  if (reply.too_large) {
    result.end = FetchEnd::kRefused;
    result.detail = "larger than the limit of " + std::to_string(limit) +
                    " bytes (--crate-max-size)";
  } else if (reply.code != CURLE_OK) {
    result.end = FetchEnd::kUnreachable;
    result.detail = "registry unreachable: " + reply.error;
  } else if (reply.status == 404 || reply.status == 410 ||
             reply.status == 451) {
    result.end = FetchEnd::kNotFound;
    result.detail = "not found (HTTP " + std::to_string(reply.status) + ")";
  } else {
    // Any other status, such as 403 or 503, says nothing certain about whether the crate exists,
    // so it is not reported as missing.
    result.end = FetchEnd::kUnreachable;
    result.detail =
        "the registry answered HTTP " + std::to_string(reply.status);
  }
  return result;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The index's directory prefix of a crate name, as the sparse protocol
// lays it out: "1", "2", "3/a", "ab/cd".
std::string name_prefix(const std::string& name) {
  // For example "serde" gives "se/rd" and "abc" gives "3/a". The last case has at least four
  // characters, so both pairs are complete.
  if (name.size() <= 2) return std::to_string(name.size());
  if (name.size() == 3) return "3/" + name.substr(0, 1);
  return name.substr(0, 2) + "/" + name.substr(2, 2);
}

void replace_all(std::string& text, std::string_view marker,
                 const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the marker is not
  // expanded again. The marker must not be empty.
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

}  // namespace

std::optional<std::string> registry_index_url(std::string_view url) {
  if (url.starts_with("sparse+")) url.remove_prefix(7);
  if (!url.starts_with("https://") || url.size() <= 8) return std::nullopt;
  std::string index(url);
  if (!index.ends_with('/')) index += '/';
  return index;
}

struct RegistryClient::Connections {
  Connections() : share(curl_share_init()) {
    // Without a share handle downloads still work; http_get then leaves the option out and each
    // transfer connects for itself.
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT,
                                CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
  ~Connections() {
    // Runs before the members are destroyed, so the mutexes still exist if curl locks during the
    // clean-up.
    if (share != nullptr) curl_share_cleanup(share);
  }
  ShareLocks locks;
  CURLSH* share;
};

// Defined here because unique_ptr needs the complete Connections type to delete it.
RegistryClient::~RegistryClient() = default;

RegistryClient::RegistryClient(RegistrySettings settings)
    : settings_(std::move(settings)),
      index_(registry_index_url(settings_.url).value_or("")),
      connections_((initialise_curl(), std::make_unique<Connections>())) {
  if (index_.empty())
    fatal_stop("The registry " + settings_.url + " is not an https:// address",
               "give --registry https://... or --registry '' for none");
  if (!settings_.extra_ca.empty()) {
    ca_pem_ = read_file_text(settings_.extra_ca);
    if (ca_pem_.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      fatal_stop("Failed to read a PEM certificate from " +
                 settings_.extra_ca.string() + " (--registry-ca)");
  }
}

std::optional<std::string> RegistryClient::download_template(std::string* error,
                                                             FetchEnd* end) {
  {
    // Held only to read the stored copy, not during the fetch below. Downloads that find the
    // template expired together may each ask for config.json, and the last to finish is kept.
    MutexLock lock(mutex_);
    if (!template_.empty() &&
        std::chrono::steady_clock::now() - template_time_ < kTemplateLifetime)
      return template_;
  }
  const std::string url = index_ + "config.json";
  const Reply reply =
      http_get(url, settings_, ca_pem_, kMaxConfigSize, connections_->share);
  if (reply.code != CURLE_OK || reply.status != 200) {
    // A missing config.json is turned from kNotFound into kUnreachable below, because kNotFound
    // would tell the caller that the crate itself does not exist.
    const FetchResult result = failed(reply, url, kMaxConfigSize);
    *end =
        result.end == FetchEnd::kNotFound ? FetchEnd::kUnreachable : result.end;
    *error = result.detail;
    return std::nullopt;
  }
  // The last argument turns exceptions off: malformed JSON gives a discarded value, which the
  // is_object test then rejects.
  const nlohmann::json config = nlohmann::json::parse(
      reply.body.begin(), reply.body.end(), nullptr, false);
  if (!config.is_object() || !config.contains("dl") ||
      !config["dl"].is_string()) {
    *end = FetchEnd::kUnreachable;
    *error = "not a registry configuration (no \"dl\" address)";
    return std::nullopt;
  }
  std::string dl = config["dl"].get<std::string>();
  if (!registry_index_url(dl)) {
    *end = FetchEnd::kRefused;
    *error = "its download address is not https://";
    return std::nullopt;
  }
  static constexpr std::string_view kMarkers[] = {
      "{crate}", "{version}", "{prefix}", "{lowerprefix}", "{sha256-checksum}"};
  bool marked = false;
  for (std::string_view marker : kMarkers)
    marked = marked || dl.find(marker) != std::string::npos;
  // One marker is enough to take the address as a template. Without any it is a base: one ending
  // in "/crates" goes on as "/crates/{crate}/{version}/download".
  if (!marked) {
    if (!dl.ends_with('/')) dl += '/';
    dl += "{crate}/{version}/download";
  }
  MutexLock lock(mutex_);
  template_ = dl;
  template_time_ = std::chrono::steady_clock::now();
  return dl;
}

FetchResult RegistryClient::download(const std::string& name,
                                     const std::string& version,
                                     const std::string& checksum) {
  // Taken before the template is looked up, so a config.json request counts against the slots too.
  // The guard below gives the slot back on every return.
  slots_.acquire();
  struct Slot {
    std::counting_semaphore<>& slots;
    ~Slot() { slots.release(); }
  } slot{slots_};

  FetchResult result;
  std::string error;
  const std::optional<std::string> dl = download_template(&error, &result.end);
  if (!dl) {
    result.detail = error;
    result.url = index_ + "config.json";
    return result;
  }
  // Names and versions are checked crate-name and version text (no '/',
  // '?', '%' or '#'), so they cannot take the address anywhere else.
  std::string url = *dl;
  replace_all(url, "{crate}", name);
  // '+' of build metadata must not read as a space.
  std::string escaped_version = version;
  // Works on a copy: "1.0.0+abc" becomes "1.0.0%2Babc" in the address.
  replace_all(escaped_version, "+", "%2B");
  replace_all(url, "{version}", escaped_version);
  replace_all(url, "{prefix}", name_prefix(name));
  // Only the prefix is lowered: for "Serde", {prefix} gives "Se/rd" and {lowerprefix} gives
  // "se/rd".
  replace_all(url, "{lowerprefix}", lower(name_prefix(name)));
  replace_all(url, "{sha256-checksum}", checksum);
  Reply reply = http_get(url, settings_, ca_pem_, settings_.max_crate_size,
                         connections_->share);
  if (reply.code != CURLE_OK || reply.status != 200)
    return failed(reply, url, settings_.max_crate_size);
  result.end = FetchEnd::kFetched;
  result.body = std::move(reply.body);
  result.url = std::move(url);
  return result;
}

}  // namespace brax::server
