// The certificate authorities that the system trusts, for OpenSSL where it cannot find them
// itself. On POSIX systems it can: they are files in the folder that set_default_verify_paths
// names.
#pragma once

#ifdef _WIN32
#include <openssl/x509.h>

namespace vaneproxy {

// Adds to `store` the certificates of the Windows "ROOT" store (the machine's and the user's
// trusted roots, as Windows' own TLS trusts them) that are within their validity and trusted for
// server authentication. Returns how many it added. Throws std::system_error when the store
// cannot be opened, std::runtime_error when OpenSSL cannot take a certificate.
int add_system_roots(X509_STORE* store);

}  // namespace vaneproxy
#endif
