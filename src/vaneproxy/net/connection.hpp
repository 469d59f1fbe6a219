// One TCP connection, plain or TLS, with a buffered line reader. Used for both the mail
// client's side and the provider's side of a proxied connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vaneproxy/net/deadlines.hpp"
#include "vaneproxy/net/tls_client.hpp"

namespace vaneproxy {

inline constexpr std::size_t LINE_LIMIT = 65536;
// A provider that accepts the TCP connection but never finishes the handshake must not hold
// the mail client forever. As long as the login's time limit: a provider that a burst of clients
// keeps busy takes that long to greet the last of them, and a client connecting directly would
// wait as long.
inline constexpr std::chrono::seconds CONNECT_TIME_LIMIT{60};

class LineTooLong : public std::runtime_error {
 public:
  LineTooLong() : std::runtime_error("Separator is not found, and chunk exceed the limit") {}
};

// A TLS handshake where the first line of a plain-text dialogue was to come: the mail client is
// set to TLS from the start (often called "SSL/TLS") on a port that speaks STARTTLS or STLS.
class TlsOnPlainPort : public std::runtime_error {
 public:
  explicit TlsOnPlainPort(int port)
      : std::runtime_error("A mail client started TLS on the plain port " + std::to_string(port) +
                           ": set it to STARTTLS (or no encryption) for this port") {}
};

// A read or write that did not complete within the connection's time limit.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends each write at once. The relay writes what it has just read; with Nagle's algorithm a
// short write waits for the acknowledgement of the one before it (a delayed ACK: tens of ms).
void set_no_delay(asio::ip::tcp::socket& socket);

class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket);
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = delete;  // would leave the old socket's deadlines behind
  ~Connection();

  // From now on every read (a whole line, or a chunk's first bytes), write and TLS handshake
  // fails with TimedOut when it has not completed within `limit`: a peer that trickles a line a
  // byte at a time cannot hold the connection longer than one that sends nothing. `peer` names
  // the other end in the error's message.
  void set_time_limit(std::chrono::steady_clock::duration limit, std::string peer);

  // Opens a TCP connection to host:port; with `tls` set, makes the TLS handshake at once
  // (SNI and host-name check for `host`). Fails with errc::timed_out when the name lookup, the
  // connect and the handshake together take longer than `limit`.
  static asio::awaitable<Connection> connect(const std::string& host, int port,
                                             std::shared_ptr<asio::ssl::context> tls,
                                             std::chrono::steady_clock::duration limit = CONNECT_TIME_LIMIT);

  // Switches this connection to TLS in place (STARTTLS), verifying `host`.
  asio::awaitable<void> start_tls(const std::shared_ptr<asio::ssl::context>& tls, const std::string& host);
  // The server's side of the same, toward a mail client after its STLS or STARTTLS has been
  // answered; `tls` is a server context (make_server_context). The handshake is bounded by the
  // time limit. Throws std::runtime_error, before any handshake, when bytes that the client sent
  // in the clear after its command are still unread.
  asio::awaitable<void> start_tls_server(const std::shared_ptr<asio::ssl::context>& tls);

  // Bytes up to and including the next line feed; at end of stream whatever is left, possibly
  // nothing. Throws LineTooLong when no line feed comes within LINE_LIMIT bytes.
  asio::awaitable<std::string> read_line();
  // The whole lines that are buffered, at least one (waiting for it), each within LINE_LIMIT
  // bytes; at end of stream whatever is left, possibly nothing. The bytes stay unread until
  // consume(); the view is valid until the next read from this connection.
  asio::awaitable<std::string_view> peek_lines();
  // Takes the first `n` bytes of what peek_lines() gave.
  void consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }
  // Up to n bytes: what is buffered, waiting only while nothing is; empty at end of stream.
  // The bytes stay in the reader's buffer, valid until the next read from this connection.
  asio::awaitable<std::string_view> read_chunk(std::size_t n);
  // Returns when something can be read (bytes, the end of the stream, an error), bounded by the
  // time limit as a read is; an idle connection that waits here holds no read buffer, and less
  // of the coroutine stack than a read would.
  asio::awaitable<void> wait_for_input() { return wait_for_input(Deadlines::Clock::now()); }
  // The peer has ended the stream and nothing buffered is left.
  bool at_eof() const { return eof_ && end_ == begin_; }

  // Writes all bytes; returns when the stream has taken them.
  asio::awaitable<void> write(std::string_view bytes);
  asio::awaitable<void> write(std::span<const asio::const_buffer> buffers);

  // The other direction of a relay has just carried bytes: a read waiting here is not idle, for a
  // mail client is silent while it downloads a long message, and a provider while it takes one.
  void note_relay_traffic();

  // Completes when the peer has closed or reset its side of the connection, whatever it sent
  // before; never otherwise. Reads nothing: a login that waits for a token watches its client so.
  asio::awaitable<void> until_peer_leaves();

  // Ends the sending direction only (TCP FIN): the peer sees the end of the stream and may
  // still send.
  void shutdown_send();
  // Whether the TLS handshake resumed a session of an earlier connection.
  bool tls_resumed() const { return tls_ && SSL_session_reused(tls_.get()); }
  // Whether the connection runs over TLS.
  bool secure() const { return tls_ != nullptr; }
  // The next read of a line fails with TlsOnPlainPort when a TLS handshake comes instead, rather
  // than waiting for a line feed that never comes.
  void expect_plain_text() { plain_text_expected_ = true; }

  void close();
  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  // connect's steps, which its time limit bounds as a whole.
  asio::awaitable<void> open(const std::string& host, int port, std::shared_ptr<asio::ssl::context> tls);
  // Makes the TLS handshake of the session in tls_ on the socket, `step` being SSL_connect or
  // SSL_accept; throws when the peer ends the stream before it completes.
  asio::awaitable<void> handshake(int (*step)(SSL*));
  // Calls `step`, an OpenSSL call on this connection, until it completes, waiting for the
  // socket whenever OpenSSL asks for it. Its result, or 0 when the peer has ended the stream.
  // The waits are bounded by the time limit, as parts of the `kind` operation begun at `started`.
  template <class Step>
  asio::awaitable<int> tls_step(Step step, Deadlines::Kind kind, Deadlines::Clock::time_point started);
  // Calls `step`, a read or write on the plain socket in non-blocking mode, until it does not
  // say "would block", waiting for the socket (`wait`) in between: most calls complete at once,
  // without a trip through the event loop for every chunk of a relay. The waits are bounded as
  // in tls_step. Returns the step's byte count and error.
  template <class Step>
  asio::awaitable<std::pair<std::size_t, std::error_code>> plain_step(
      Step step, asio::socket_base::wait_type wait, Deadlines::Kind kind, Deadlines::Clock::time_point started);
  // A wait for the socket that the time limit bounds.
  asio::awaitable<void> wait_limited(asio::socket_base::wait_type type, Deadlines::Kind kind,
                                     Deadlines::Clock::time_point started);
  asio::awaitable<void> fill(Deadlines::Clock::time_point started);
  // No byte unread here, none held by TLS and none waiting in the socket: a read would wait.
  bool nothing_to_read();
  asio::awaitable<void> wait_for_input(Deadlines::Clock::time_point started);
  // Room for at least `n` more bytes after the unread ones.
  void make_room(std::size_t n);
  std::string_view unread() const { return {buffer_.get() + begin_, end_ - begin_}; }
  // Brackets one operation that the time limit bounds; `started` is when the caller's whole
  // operation began (a line read fills several times).
  void begin_limited(Deadlines::Kind kind, Deadlines::Clock::time_point started);
  void end_limited(Deadlines::Kind kind);
  // The error of an operation that failed with `ec`: TimedOut when its time ran out.
  [[noreturn]] void fail(std::error_code ec);

  // On the heap so that the deadlines' reference to it survives moving the connection.
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  // TLS straight on the socket's descriptor: asio's TLS stream would add two 17 KiB buffers of
  // its own and OpenSSL's pair of 17 KiB memory BIOs to every connection, and copy every byte
  // through them. OpenSSL's own buffers are released while the connection is idle.
  TlsSession tls_;
  // Not zero-filled: a read overwrites it. Allocated by a read, given back while the
  // connection waits for its peer.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  bool tls_read_stopped_ = false;  // a read after the record just read found no more data
  bool plain_text_expected_ = false;
  std::chrono::steady_clock::duration time_limit_{};  // zero: no limit
  std::string peer_;
  std::shared_ptr<Deadlines> deadlines_;  // made by the first set_time_limit
};

}  // namespace vaneproxy
