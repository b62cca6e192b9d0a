/*
 * Reads the first certificate of a PEM file and returns, as text, what it says it is valid for:
 * the DNS and IP entries of its subjectAltName in certificate order, then the subject's first
 * common name. A missing or unparsable file gives an empty list. Each OpenSSL object that the code
 * owns sits in a unique_ptr, while the names and strings taken from it are borrowed and copied out
 * before it is freed.
 */
#include "server/tls/certificate_names.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace brax::server {
namespace {

// Copies by stored length, since an ASN.1 string may hold a NUL byte that would cut a C string
// short.
std::string text_of(const ASN1_STRING* string) {
  return std::string(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
      static_cast<std::size_t>(ASN1_STRING_length(string)));
}

// An iPAddress entry (4 or 16 bytes) as inet_ntop writes it.
std::string address_text(const ASN1_OCTET_STRING* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int length = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  if (length == 4 && ::inet_ntop(AF_INET, bytes, text, sizeof text))
    return text;
  if (length == 16 && ::inet_ntop(AF_INET6, bytes, text, sizeof text))
    return text;
  return "";
}

}  // namespace

std::vector<std::string> certificate_names(
    const std::filesystem::path& certificate) {
  std::vector<std::string> names;
  std::unique_ptr<FILE, decltype(&std::fclose)> file(
      std::fopen(certificate.c_str(), "re"), std::fclose);
  if (!file) return names;
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509) return names;
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> alternatives(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(x509.get(), NID_subject_alt_name, nullptr, nullptr)),
      [](GENERAL_NAMES* list) { GENERAL_NAMES_free(list); });
  // The list is null when the certificate has no subjectAltName, and the loop then does nothing.
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get());
       ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) names.push_back(text_of(name->d.dNSName));
    if (name->type == GEN_IPADD)
      names.push_back(address_text(name->d.iPAddress));
  }
  const X509_NAME* subject = X509_get_subject_name(x509.get());
  // Searching from -1 starts before the first entry; a negative result means there is no common
  // name.
  const int common = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (common >= 0)
    names.push_back(text_of(
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, common))));
  return names;
}

}  // namespace brax::server
