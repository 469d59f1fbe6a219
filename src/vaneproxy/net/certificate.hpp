// Making X.509 certificates with OpenSSL: what the proxy's own certificate toward the mail
// clients and the tests' certificate authority have in common.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

namespace vaneproxy {

// A version 3 certificate for `key` named CN=`common_name`, valid from now for `valid_days`,
// with a random serial number; its issuer, extensions and signature are the caller's.
std::shared_ptr<X509> new_certificate(const std::string& common_name, EVP_PKEY* key, int valid_days);

// Adds extensions written as openssl's configuration files write them ("critical,CA:TRUE"),
// each made against `issuer` (the certificate itself when it signs itself), so that the key
// identifiers come out right.
void add_extensions(X509* cert, X509* issuer, std::span<const std::pair<int, const char*>> extensions);

// PEM text of a certificate, and of a private key (PKCS#8, not encrypted).
std::string cert_pem(X509* cert);
std::string key_pem(EVP_PKEY* key);

}  // namespace vaneproxy
