/*
 * Builds X.509 certificates with OpenSSL and writes certificates and keys as PEM text. A
 * certificate starts in new_certificate and gets its extensions from add_extensions; signing is
 * left to the caller and must come last, since a signature covers all of these fields. OpenSSL
 * failures are raised through throw_ssl_error.
 */
#include "vaneproxy/net/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "vaneproxy/net/tls_client.hpp"

namespace vaneproxy {
namespace {

// A positive random serial number of 127 bits: two certificates made on one machine must not
// share issuer and serial, or a client that has seen the first refuses the second.
void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw_ssl_error("serial number");
  // The bytes are read with the highest first, so clearing this bit keeps the number below 2^127
  // and its DER form within 16 bytes.
  bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  // X509_get_serialNumber gives the certificate's own field, so the conversion writes straight
  // into it.
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)))
    throw_ssl_error("serial number");
}

template <class Write>
std::string pem_text(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) throw_ssl_error("PEM");
  char* data = nullptr;
  // data points into the BIO's memory; the returned string copies it before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

std::shared_ptr<X509> new_certificate(const std::string& common_name, EVP_PKEY* key, int valid_days) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) throw_ssl_error("certificate");
  // The name belongs to the certificate: entries added to it take effect there, and it must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* text = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (!X509_set_version(cert.get(), X509_VERSION_3) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), valid_days, 0, nullptr) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0) || !X509_set_pubkey(cert.get(), key))
    throw_ssl_error("certificate");
  set_random_serial(cert.get());
  return cert;
}

// For a self-signed certificate, issuer is cert itself. Extensions are added in the order given; a
// failure throws and leaves the earlier ones in place.
void add_extensions(X509* cert, X509* issuer, std::span<const std::pair<int, const char*>> extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw_ssl_error("certificate extension");
    // X509_add_ext stores a copy, so the extension is freed whether or not the call succeeded; -1
    // appends it.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added) throw_ssl_error("certificate extension");
  }
}

std::string cert_pem(X509* cert) {
  return pem_text([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// With no cipher given, the key is written without a passphrase.
std::string key_pem(EVP_PKEY* key) {
  return pem_text(
      [key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace vaneproxy
