// Windows' trusted roots for OpenSSL, which knows no certificate store but its files.
//
// wincrypt.h before OpenSSL's headers: it defines names (X509_NAME and others) as macros that
// OpenSSL's headers take back on Windows.
#include <windows.h>
#include <wincrypt.h>

#include "vaneproxy/platform/system_roots.hpp"

#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vaneproxy {
namespace {

// As Windows' own TLS decides it: a root that lists its uses (in the certificate, or in what the
// user or the system set for it in the store) must list server authentication; one that lists
// none is good for every use, unless the store says it is good for none.
bool trusted_for_servers(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size) || size == 0) return false;
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);  // CERT_ENHKEY_USAGE holds pointers: aligned
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!::CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

int add_system_roots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "Cannot open the system's store of trusted roots");
  const std::unique_ptr<void, StoreClose> closing(roots);
  int added = 0;
  // Each call frees the context that it is given.
  for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(roots, nullptr); certificate;
       certificate = ::CertEnumCertificatesInStore(roots, certificate)) {
    // An expired root would only stand in the way of a valid one of the same name.
    if (!(certificate->dwCertEncodingType & X509_ASN_ENCODING) ||
        ::CertVerifyTimeValidity(nullptr, certificate->pCertInfo) != 0 || !trusted_for_servers(certificate))
      continue;
    const unsigned char* encoded = certificate->pbCertEncoded;
    const std::unique_ptr<X509, X509Free> parsed(d2i_X509(nullptr, &encoded, static_cast<long>(certificate->cbCertEncoded)));
    // One that OpenSSL cannot read cannot vouch for anything there either.
    if (!parsed) continue;
    // A certificate that is in the store already is taken without complaint.
    if (X509_STORE_add_cert(store, parsed.get()) != 1) {
      ::CertFreeCertificateContext(certificate);
      throw std::runtime_error("OpenSSL did not take a trusted root of the system");
    }
    ++added;
  }
  // What could not be read is not an error for whatever OpenSSL call comes next.
  ::ERR_clear_error();
  return added;
}

}  // namespace vaneproxy
