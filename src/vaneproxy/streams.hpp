// One TCP connection, plain or TLS, with a buffered line reader. Used for both the mail
// client's side and the provider's side of a proxied connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vaneproxy {

inline constexpr std::size_t LINE_LIMIT = 65536;

class LineTooLong : public std::runtime_error {
 public:
  LineTooLong() : std::runtime_error("Separator is not found, and chunk exceed the limit") {}
};

// TLS client context for the provider's side: the default trust store plus `ca_file`, peer
// verification on. Loading the trust store costs tens of milliseconds and about a megabyte:
// connections share one context (see provider_tls_context in run.hpp). The context also keeps
// the provider's session tickets, by host and port, so that a later connection to the same
// server resumes its session instead of making a full handshake; a session never outlives its
// context, so it is never resumed under another CA file.
std::shared_ptr<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file);

// Sends each write at once. The relay writes what it has just read; with Nagle's algorithm a
// short write waits for the acknowledgement of the one before it (a delayed ACK: tens of ms).
void set_no_delay(asio::ip::tcp::socket& socket);

class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket);
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // Opens a TCP connection to host:port; with `tls` set, makes the TLS handshake at once
  // (SNI and host-name check for `host`). Fails after `CONNECT_TIMEOUT` when the peer hangs.
  static asio::awaitable<Connection> connect(const std::string& host, int port,
                                             std::shared_ptr<asio::ssl::context> tls);

  // Switches this connection to TLS in place (STARTTLS), verifying `host`.
  asio::awaitable<void> start_tls(const std::shared_ptr<asio::ssl::context>& tls, const std::string& host);

  // Bytes up to and including the next line feed; at end of stream whatever is left, possibly
  // nothing. Throws LineTooLong when no line feed comes within LINE_LIMIT bytes.
  asio::awaitable<std::string> read_line();
  // Up to n bytes: what is buffered, waiting only while nothing is; empty at end of stream.
  // The bytes stay in the reader's buffer, valid until the next read from this connection.
  asio::awaitable<std::string_view> read_chunk(std::size_t n);
  // The peer has ended the stream and nothing buffered is left.
  bool at_eof() const { return eof_ && end_ == begin_; }

  // Writes all bytes; returns when the stream has taken them.
  asio::awaitable<void> write(std::string_view bytes);
  asio::awaitable<void> write(std::span<const asio::const_buffer> buffers);

  // Whether the TLS handshake resumed a session of an earlier connection.
  bool tls_resumed() const { return tls_ && SSL_session_reused(tls_.get()); }

  void close();
  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Calls `step`, an OpenSSL call on this connection, until it completes, waiting for the
  // socket whenever OpenSSL asks for it. Its result, or 0 when the peer has ended the stream.
  template <class Step>
  asio::awaitable<int> tls_step(Step step);
  asio::awaitable<void> fill();
  // Room for at least `n` more bytes after the unread ones.
  void make_room(std::size_t n);
  std::string_view unread() const { return {buffer_.get() + begin_, end_ - begin_}; }

  // On the heap so that the connect deadline's reference to it survives moving the connection.
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  // TLS straight on the socket's descriptor: asio's TLS stream would add two 17 KiB buffers of
  // its own and OpenSSL's pair of 17 KiB memory BIOs to every connection, and copy every byte
  // through them. OpenSSL's own buffers are released while the connection is idle.
  std::unique_ptr<SSL, SslFree> tls_;
  // Not zero-filled: a read overwrites it. Allocated at the first read.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace vaneproxy
