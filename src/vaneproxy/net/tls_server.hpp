// TLS toward the mail client: the loopback listeners' own certificate, the server context that
// shows it, and the sign of a client that begins TLS where plain text was due.
//
// The certificate is self-signed and made per user at first need: no CA vouches for
// "localhost", so a mail client is told to trust the certificate file itself or its fingerprint
// (vaneproxy --show-certificate prints both forms that the clients of Debian 12 take).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vaneproxy {

// The pair's files in the store folder.
inline constexpr const char* LOCAL_TLS_KEY_FILE = "local-tls-key.pem";
inline constexpr const char* LOCAL_TLS_CERT_FILE = "local-tls-cert.pem";

// The loopback listeners' certificate and its private key, known to belong together.
struct LocalCertificate {
  std::filesystem::path cert_file;  // PEM: the file a mail client may be told to trust
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// The pair kept in `store_dir`, made there when it is missing, does not load, does not belong
// together or has expired; one process at a time checks or makes it. A new pair is an ECDSA
// P-256 key and a self-signed certificate for CN=localhost with the names DNS:localhost,
// IP:127.0.0.1 and IP:::1, valid for ten years. Both files are owner-only and each is replaced
// whole: a crash between the two leaves a key that does not match the certificate, which the
// next call replaces. Creates the folder (owner-only) when needed. Throws std::system_error.
LocalCertificate load_or_make_local_certificate(const std::filesystem::path& store_dir);

// The hash of the certificate (its DER form) as the mail clients write a fingerprint:
// upper-case hex pairs joined by colons, "AB:CD:...". msmtp and mpop take SHA-256 in their
// tls_fingerprint; fetchmail 6.4 compares its sslfingerprint with MD5 only.
std::string sha256_fingerprint(const LocalCertificate& certificate);
std::string md5_fingerprint(const LocalCertificate& certificate);

// A TLS 1.2 or later server context that shows `certificate`, for Connection::start_tls_server.
// Connections share it: it keeps the session tickets' key, so a client's next connection resumes.
std::shared_ptr<asio::ssl::context> make_server_context(const LocalCertificate& certificate);

// Whether the first bytes from a mail client begin a TLS ClientHello (a handshake record of
// SSL 3.0 to TLS 1.3 whose first message is a ClientHello) rather than a command: a client set
// to TLS from the first byte on a port that expects STLS or STARTTLS. Needs the first six
// bytes; with fewer it says no. No command line of POP3 or SMTP starts with byte 0x16.
bool looks_like_tls_client_hello(std::string_view first_bytes);

}  // namespace vaneproxy
