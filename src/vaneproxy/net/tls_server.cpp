#include "vaneproxy/net/tls_server.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "vaneproxy/net/certificate.hpp"
#include "vaneproxy/net/tls_client.hpp"
#include "vaneproxy/platform/private_file.hpp"

namespace vaneproxy {
namespace {

namespace fs = std::filesystem;

constexpr int VALID_DAYS = 3650;
constexpr const char* HOST_NAME = "localhost";
constexpr const char* LOCK_FILE = "local-tls.lock";

// What the certificate says besides its names. Not a CA: NSS, behind some mail clients, refuses
// a CA certificate shown as a server's own even when the user has trusted it.
constexpr std::pair<int, const char*> EXTENSIONS[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
    {NID_subject_key_identifier, "hash"},
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::shared_ptr<X509> own(X509* cert) {
  return {cert, X509_free};
}
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
  return {key, EVP_PKEY_free};
}

// Holds the lock file's exclusive lock while it lives: two programs that start at once (the
// tray and --show-certificate) would otherwise each write a pair, and could leave one's key
// beside the other's certificate.
#ifdef _WIN32
class FileLock {
 public:
  // The file takes the owner-only access list of the store folder. Shared: the lock, not the
  // sharing mode, is what the other program waits for.
  explicit FileLock(const fs::path& file)
      : handle_(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot open " + file.string());
    OVERLAPPED whole{};  // from offset 0, as far as a file goes
    if (!::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(handle_);
      throw std::system_error(static_cast<int>(error), std::system_category(), "cannot lock " + file.string());
    }
  }
  // Closing would release the lock too, but only when the system gets round to it.
  ~FileLock() {
    OVERLAPPED whole{};
    ::UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(handle_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  HANDLE handle_;
};
#else
class FileLock {
 public:
  explicit FileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    }
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};
#endif

// The pair in the two files, when both load, belong together and the certificate is still valid.
std::optional<LocalCertificate> load_pair(const fs::path& key_file, const fs::path& cert_file) {
  // string(): on Windows the UTF-8 that OpenSSL's file functions take there.
  Bio key_bio(BIO_new_file(key_file.string().c_str(), "r"));
  Bio cert_bio(BIO_new_file(cert_file.string().c_str(), "r"));
  std::optional<LocalCertificate> pair;
  if (key_bio && cert_bio) {
    // An encrypted key is not ours: no prompt for a passphrase, it is made anew.
    auto no_passphrase = [](char*, int, int, void*) { return 0; };
    LocalCertificate loaded{cert_file, own(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)),
                            own(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr))};
    if (loaded.cert && loaded.key && X509_check_private_key(loaded.cert.get(), loaded.key.get()) == 1 &&
        X509_cmp_current_time(X509_get0_notAfter(loaded.cert.get())) > 0)
      pair = std::move(loaded);
  }
  // What failed above is an answer, not an error for whatever OpenSSL call comes next.
  ::ERR_clear_error();
  return pair;
}

LocalCertificate make_pair(const fs::path& cert_file) {
  LocalCertificate made{cert_file, nullptr, own(EVP_EC_gen("P-256"))};
  if (!made.key) throw_ssl_error("key");
  made.cert = new_certificate(HOST_NAME, made.key.get(), VALID_DAYS);
  X509* cert = made.cert.get();
  if (!X509_set_issuer_name(cert, X509_get_subject_name(cert))) throw_ssl_error("certificate");
  add_extensions(cert, cert, EXTENSIONS);
  if (!X509_sign(cert, made.key.get(), EVP_sha256())) throw_ssl_error("certificate signature");
  return made;
}

std::string fingerprint(const LocalCertificate& certificate, const EVP_MD* hash) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!X509_digest(certificate.cert.get(), hash, digest, &size)) throw_ssl_error("fingerprint");
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) text += ':';
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xf];
  }
  return text;
}

}  // namespace

LocalCertificate load_or_make_local_certificate(const fs::path& store_dir) {
  create_private_dirs(store_dir);
  const fs::path key_file = store_dir / LOCAL_TLS_KEY_FILE;
  const fs::path cert_file = store_dir / LOCAL_TLS_CERT_FILE;
  const FileLock lock(store_dir / LOCK_FILE);
  // A make that was killed halfway left a temporary copy of the key; under the lock no other
  // process of ours is writing one now.
  remove_stale_temporaries(store_dir, [](std::string_view name) {
    return name == LOCAL_TLS_KEY_FILE || name == LOCAL_TLS_CERT_FILE;
  });
  if (auto kept = load_pair(key_file, cert_file)) return *kept;
  LocalCertificate made = make_pair(cert_file);
  // The key first: a crash before the certificate follows leaves a pair that does not match,
  // never a certificate without its key.
  replace_private_file(key_file, key_pem(made.key.get()));
  replace_private_file(cert_file, cert_pem(made.cert.get()));
  return made;
}

std::string sha256_fingerprint(const LocalCertificate& certificate) {
  return fingerprint(certificate, EVP_sha256());
}

std::string md5_fingerprint(const LocalCertificate& certificate) {
  return fingerprint(certificate, EVP_md5());
}

std::shared_ptr<asio::ssl::context> make_server_context(const LocalCertificate& certificate) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      SSL_CTX_use_certificate(native, certificate.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, certificate.key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    throw_ssl_error("TLS server");
  // Renegotiation started by the client would only cost the proxy handshakes.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // As on the provider's side (new_client_session): writes may go out in parts, OpenSSL's
  // buffers are freed whenever they are empty, and a read takes what the socket has.
  SSL_CTX_set_mode(
      native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(native, 1);
  return context;
}

bool looks_like_tls_client_hello(std::string_view first_bytes) {
  constexpr unsigned char HANDSHAKE_RECORD = 0x16, CLIENT_HELLO = 0x01;
  constexpr unsigned char LATEST_MINOR = 0x04;  // TLS 1.3, though its records name 1.0 or 1.2
  if (first_bytes.size() < 6) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(first_bytes[i]); };
  // The record header (type, version, length), then the handshake message's type.
  return byte(0) == HANDSHAKE_RECORD && byte(1) == 0x03 && byte(2) <= LATEST_MINOR && byte(5) == CLIENT_HELLO;
}

}  // namespace vaneproxy
