#include "vaneproxy/net/tls_client.hpp"

#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/verify_context.hpp>

#include <map>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include "vaneproxy/platform/system_roots.hpp"
#endif

namespace vaneproxy {
namespace {

bool is_ip_literal(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// What the OpenSSL callbacks of one connection need: the host that its certificate must name,
// and the key of its sessions in the context's cache.
struct TlsPeer {
  std::string host;
  std::string session_key;
};

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

// The newest resumable session of each server that the context's connections reached.
struct SessionCache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<SSL_SESSION, SessionFree>> sessions;
};

int peer_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TlsPeer*>(peer); });
  return index;
}

int session_cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(cache); });
  return index;
}

SessionCache* session_cache(SSL_CTX* context) {
  return static_cast<SessionCache*>(SSL_CTX_get_ex_data(context, session_cache_index()));
}

const TlsPeer& peer_of(const SSL* ssl) { return *static_cast<const TlsPeer*>(SSL_get_ex_data(ssl, peer_index())); }

// A TLS 1.3 server sends its tickets after the handshake: they come in with the first reads.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  SessionCache* cache = session_cache(SSL_get_SSL_CTX(ssl));
  if (!cache || !SSL_SESSION_is_resumable(session)) return 0;
  std::lock_guard lock(cache->mutex);
  cache->sessions[peer_of(ssl).session_key].reset(session);
  return 1;  // the cache holds the reference now
}

void resume_session(SSL* ssl) {
  SessionCache* cache = session_cache(SSL_get_SSL_CTX(ssl));
  if (!cache) return;
  std::lock_guard lock(cache->mutex);
  const auto kept = cache->sessions.find(peer_of(ssl).session_key);
  if (kept != cache->sessions.end()) SSL_set_session(ssl, kept->second.get());
}

// The chain has been checked against the trust store; the server's own certificate must also
// name the host that was asked for.
int verify_peer(int preverified, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  asio::ssl::verify_context context(store);
  return asio::ssl::host_name_verification(peer_of(ssl).host)(preverified != 0, context) ? 1 : 0;
}

}  // namespace

std::shared_ptr<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
#ifdef _WIN32
  // OpenSSL's default places on Windows are below a folder fixed when it was built, which another
  // account may be able to create: the trusted roots come from the system's store only.
  add_system_roots(SSL_CTX_get_cert_store(ctx->native_handle()));
#else
  ctx->set_default_verify_paths();
#endif
  if (ca_file && !ca_file->empty()) ctx->load_verify_file(*ca_file);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_ex_data(native, session_cache_index(), new SessionCache);
  // The context only hands each new session to keep_session; the cache decides what is kept.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, keep_session);
  return ctx;
}

TlsSession new_client_session(asio::ssl::context& context, const std::string& host, int port) {
  TlsSession tls(SSL_new(context.native_handle()));
  if (!tls) throw_ssl_error("TLS");
  SSL* ssl = tls.get();
  auto peer = std::make_unique<TlsPeer>(TlsPeer{host, host + ":" + std::to_string(port)});
  if (!SSL_set_ex_data(ssl, peer_index(), peer.get())) throw_ssl_error("TLS");
  peer.release();  // freed with the SSL object
  // SNI for host names only: an address literal must not be sent as a server name.
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(ssl, host.c_str())) throw_ssl_error("SNI");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_peer);
  resume_session(ssl);
  // A write may go out in parts and be retried from another address; OpenSSL's buffers are
  // freed whenever they are empty; a read takes what the socket has, not one record header at
  // a time.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl, 1);
  return tls;
}

[[noreturn]] void throw_ssl_error(const char* what) {
  throw std::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category(), what);
}

}  // namespace vaneproxy
