// The TLS client of the provider's side, on OpenSSL directly: the connection drives the
// handshake and the records itself on its non-blocking socket (see Connection::tls_step).
//
// What holds for every TLS session made here: the server's chain is verified against the trust
// store (and the CA file), and its certificate must name the host asked for; SNI is sent for host
// names, never for address literals; a session is resumed only within the context that made it,
// so never under another CA file; writes may go out in parts and be retried from another
// address; reads take what the socket has (read-ahead), so a read returns at most the records
// that have come.
#pragma once

#include <asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vaneproxy {

// TLS client context for the provider's side: the default trust store plus `ca_file`, peer
// verification on. Loading the trust store costs tens of milliseconds and about a megabyte:
// connections share one context (see RunContext::provider_tls_context). The context also keeps
// the provider's session tickets, by host and port, so that a later connection to the same
// server resumes its session instead of making a full handshake; a session never outlives its
// context, so it is never resumed under another CA file.
std::shared_ptr<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TlsSession = std::unique_ptr<SSL, SslFree>;

// A client session of `context` for `host` at `port`, set up as described above and ready for
// SSL_set_fd and the handshake. Throws std::system_error.
TlsSession new_client_session(asio::ssl::context& context, const std::string& host, int port);

// Throws OpenSSL's latest error as std::system_error.
[[noreturn]] void throw_ssl_error(const char* what);

}  // namespace vaneproxy
