#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/net/tls_server.hpp"

#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "vaneproxy/proto/command_line.hpp"

namespace vaneproxy {
namespace {

using asio::use_awaitable;

// Room for at least one TLS record's plain text: OpenSSL returns one record per call.
constexpr std::size_t READ_SIZE = 16 * 1024;

}  // namespace

void set_no_delay(asio::ip::tcp::socket& socket) {
  std::error_code ignored;  // a socket that cannot take it still works, only slower
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::make_unique<asio::ip::tcp::socket>(std::move(socket))) {
  // Reads and writes try the socket first and wait only when it would block (plain_step). A
  // socket that connect() opens later is set so there.
  if (socket_->is_open()) socket_->non_blocking(true);
}

Connection::~Connection() {
  if (deadlines_) deadlines_->detach();
}

void Connection::set_time_limit(std::chrono::steady_clock::duration limit, std::string peer) {
  time_limit_ = limit;
  peer_ = std::move(peer);
  if (!deadlines_) deadlines_ = std::make_shared<Deadlines>(*socket_);
}

void Connection::begin_limited(Deadlines::Kind kind, Deadlines::Clock::time_point started) {
  if (time_limit_ != std::chrono::steady_clock::duration::zero()) deadlines_->begin(kind, started + time_limit_);
}

void Connection::note_relay_traffic() {
  if (deadlines_ && time_limit_ != std::chrono::steady_clock::duration::zero())
    deadlines_->extend(Deadlines::READ, Deadlines::Clock::now() + time_limit_);
}

void Connection::end_limited(Deadlines::Kind kind) {
  if (deadlines_) deadlines_->end(kind);
}

void Connection::fail(std::error_code ec) {
  if (deadlines_ && deadlines_->expired()) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(time_limit_).count());
    throw TimedOut("The " + peer_ + " did not complete a line or a write within " + seconds + " s");
  }
  throw std::system_error(ec);
}

asio::awaitable<Connection> Connection::connect(const std::string& host, int port,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::chrono::steady_clock::duration limit) {
  Connection conn{asio::ip::tcp::socket(co_await asio::this_coro::executor)};
  auto opening = conn.open(host, port, std::move(tls));
  const bool in_time = co_await within(limit, std::move(opening));
  if (!in_time)
    throw std::system_error(std::make_error_code(std::errc::timed_out),
                            "Connect to " + host + ":" + std::to_string(port));
  co_return conn;
}

asio::awaitable<void> Connection::open(const std::string& host, int port,
                                       std::shared_ptr<asio::ssl::context> tls) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(port);
  auto endpoints = co_await resolver.async_resolve(host, service, use_awaitable);
  co_await asio::async_connect(*socket_, endpoints, use_awaitable);
  set_no_delay(*socket_);
  socket_->non_blocking(true);  // opened by the connect: see the constructor
  if (tls) co_await start_tls(tls, host);
}

asio::awaitable<void> Connection::start_tls(const std::shared_ptr<asio::ssl::context>& tls,
                                            const std::string& host) {
  // Bytes that came in the clear after the go-ahead would later be read as if they had come
  // over TLS: anyone on the path could put a reply there.
  if (end_ != begin_)
    throw std::runtime_error("The provider sent bytes in the clear after its STARTTLS go-ahead");
  tls_context_ = tls;
  tls_ = new_client_session(*tls, host, socket_->remote_endpoint().port());
  co_await handshake(SSL_connect);
}

asio::awaitable<void> Connection::start_tls_server(const std::shared_ptr<asio::ssl::context>& tls) {
  // As on the provider's side: a command that the client sent right behind STLS or STARTTLS
  // would later be read as if it had come over TLS, and anyone on the path could have put it
  // there.
  if (end_ != begin_)
    throw std::runtime_error("The mail client sent bytes in the clear after its request to start TLS");
  tls_context_ = tls;
  tls_.reset(SSL_new(tls->native_handle()));
  if (!tls_) throw_ssl_error("TLS");
  co_await handshake(SSL_accept);
}

asio::awaitable<void> Connection::handshake(int (*step)(SSL*)) {
  socket_->non_blocking(true);
  // A Windows SOCKET is wider than the int that OpenSSL takes; OpenSSL casts it back, and socket
  // handles stay within an int.
  if (!SSL_set_fd(tls_.get(), static_cast<int>(socket_->native_handle()))) throw_ssl_error("TLS");
  const int done = co_await tls_step(step, Deadlines::READ, Deadlines::Clock::now());
  if (done == 0) throw std::system_error(asio::ssl::error::stream_truncated);
}

template <class Step>
asio::awaitable<int> Connection::tls_step(Step step, Deadlines::Kind kind,
                                          Deadlines::Clock::time_point started) {
  for (;;) {
    ::ERR_clear_error();
#ifdef _WIN32
    // OpenSSL's socket calls report through the socket error there, not errno.
    ::WSASetLastError(0);
    const int result = step(tls_.get());
    const int system_error = ::WSAGetLastError();
#else
    errno = 0;
    const int result = step(tls_.get());
    const int system_error = errno;
#endif
    if (result > 0) co_return result;
    switch (SSL_get_error(tls_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        co_await wait_limited(asio::ip::tcp::socket::wait_read, kind, started);
        break;
      case SSL_ERROR_WANT_WRITE:
        co_await wait_limited(asio::ip::tcp::socket::wait_write, kind, started);
        break;
      case SSL_ERROR_ZERO_RETURN:
        co_return 0;
      case SSL_ERROR_SYSCALL:
        // The peer closed the TCP connection without the TLS close_notify.
        if (system_error == 0) co_return 0;
        throw std::system_error(system_error, std::system_category());
      default: {
        const unsigned long error = ::ERR_peek_error();
        if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          co_return 0;
        throw std::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
    }
  }
}

template <class Step>
asio::awaitable<std::pair<std::size_t, std::error_code>> Connection::plain_step(
    Step step, asio::socket_base::wait_type wait, Deadlines::Kind kind, Deadlines::Clock::time_point started) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = step(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{n, ec};
    co_await wait_limited(wait, kind, started);
  }
}

asio::awaitable<void> Connection::wait_limited(asio::socket_base::wait_type type, Deadlines::Kind kind,
                                               Deadlines::Clock::time_point started) {
  begin_limited(kind, started);
  auto [ec] = co_await socket_->async_wait(type, asio::experimental::as_tuple(use_awaitable));
  end_limited(kind);
  if (ec) fail(ec);
}

void Connection::make_room(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  const std::size_t unread = end_ - begin_;
  const char* first = buffer_.get() + begin_;
  if (capacity_ - unread >= n) {
    std::copy(first, first + unread, buffer_.get());
  } else {
    const std::size_t capacity = std::max(2 * capacity_, unread + n);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::copy(first, first + unread, grown.get());
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = unread;
}

bool Connection::nothing_to_read() {
  if (begin_ != end_ || tls_read_stopped_ || (tls_ && SSL_has_pending(tls_.get()))) return false;
  std::error_code ec;  // a socket in error is read at once, and the read reports it
  return socket_->available(ec) == 0 && !ec;
}

asio::awaitable<void> Connection::wait_for_input(Deadlines::Clock::time_point started) {
  if (!nothing_to_read()) co_return;
  // A connection that waits for its peer gives its read buffer back first: most connections
  // spend most of their time so (an idle mail client, a provider that prepares a reply), and a
  // thousand of them would otherwise hold a buffer each per side for nothing.
  buffer_.reset();
  capacity_ = begin_ = end_ = 0;
  begin_limited(Deadlines::READ, started);
  auto [ec] = co_await socket_->async_wait(asio::socket_base::wait_read, asio::experimental::as_tuple(use_awaitable));
  end_limited(Deadlines::READ);
  if (ec) fail(ec);
}

asio::awaitable<void> Connection::fill(Deadlines::Clock::time_point started) {
  co_await wait_for_input(started);
  make_room(READ_SIZE);
  if (tls_) {
    char* target = buffer_.get() + end_;
    const int room = static_cast<int>(std::min<std::size_t>(capacity_ - end_, INT_MAX));
    tls_read_stopped_ = false;
    const int n = co_await tls_step([target, room](SSL* ssl) { return SSL_read(ssl, target, room); },
                                   Deadlines::READ, started);
    // A peer that closes a TLS connection without close_notify has still ended the stream.
    if (n == 0) eof_ = true;
    end_ += n;
    // Further records that read-ahead has already brought in, while there is room: a provider
    // that sends small records would otherwise cost the relay a write to the client for each.
    // Anything but data is left to the next read, which reports it.
    while (n > 0 && end_ < capacity_ && SSL_has_pending(tls_.get())) {
      const int left = static_cast<int>(std::min<std::size_t>(capacity_ - end_, INT_MAX));
      const int more = SSL_read(tls_.get(), buffer_.get() + end_, left);
      if (more <= 0) {
        // What stopped this read (the peer's close_notify, an error) is for the next read to
        // report, at once: the socket may never become readable again.
        tls_read_stopped_ = SSL_get_error(tls_.get(), more) != SSL_ERROR_WANT_READ;
        ::ERR_clear_error();
        break;
      }
      end_ += static_cast<std::size_t>(more);
    }
    co_return;
  }
  const auto target = asio::buffer(buffer_.get() + end_, capacity_ - end_);
  const auto [n, ec] = co_await plain_step(
      [this, target](std::error_code& ec) { return socket_->read_some(target, ec); },
      asio::socket_base::wait_read, Deadlines::READ, started);
  end_ += n;
  if (ec == asio::error::eof)
    eof_ = true;
  else if (ec)
    fail(ec);
}

asio::awaitable<std::string> Connection::read_line() {
  const std::string_view lines = co_await peek_lines();
  plain_text_expected_ = false;
  const std::string_view line = lines.substr(0, line_end(lines, 0));
  consume(line.size());
  co_return std::string(line);
}

asio::awaitable<std::string_view> Connection::peek_lines() {
  const auto started = Deadlines::Clock::now();  // the limit bounds the whole first line
  std::size_t searched = 0;  // bytes of unread() known to hold no line feed
  for (;;) {
    const std::string_view pending = unread();
    if (plain_text_expected_ && looks_like_tls_client_hello(pending))
      throw TlsOnPlainPort(socket_->local_endpoint().port());
    const std::size_t newline = pending.find('\n', searched);
    if (newline != std::string_view::npos && newline <= LINE_LIMIT) {
      const std::string_view lines = pending.substr(0, pending.rfind('\n') + 1);
      // Lines after the first can be over the limit only in a buffer that has grown past it.
      for (std::size_t begin = newline + 1; lines.size() - begin > LINE_LIMIT + 1;) {
        const std::size_t next = lines.find('\n', begin);
        if (next - begin > LINE_LIMIT) throw LineTooLong();
        begin = next + 1;
      }
      co_return lines;
    }
    if (pending.size() > LINE_LIMIT) throw LineTooLong();
    if (eof_) co_return pending;
    searched = pending.size();
    co_await fill(started);
  }
}

asio::awaitable<std::string_view> Connection::read_chunk(std::size_t n) {
  if (end_ == begin_ && !eof_) co_await fill(Deadlines::Clock::now());
  const std::string_view chunk = unread().substr(0, n);
  begin_ += chunk.size();
  co_return chunk;
}

namespace {

// How often a connection whose peer has sent more than was read looks again whether it has gone:
// its socket stays readable, so waiting for that says nothing more.
constexpr std::chrono::milliseconds DEPARTURE_CHECK_INTERVAL{500};

// Whether the peer of a readable socket has closed or reset its side. Linux says so even with
// unread bytes in front of the end; elsewhere only an end with nothing before it is seen.
bool peer_has_left(asio::ip::tcp::socket& socket) {
#if defined(__linux__)
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  // Called when the socket is readable, so the peek does not block.
  char byte;
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK);
  if (got >= 0) return got == 0;
#ifdef _WIN32
  return WSAGetLastError() != WSAEWOULDBLOCK;
#else
  return errno != EWOULDBLOCK && errno != EAGAIN;
#endif
#endif
}

}  // namespace

asio::awaitable<void> Connection::until_peer_leaves() {
  asio::steady_timer pause(socket_->get_executor());
  for (;;) {
    auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    if (error || peer_has_left(*socket_)) co_return;
    pause.expires_after(DEPARTURE_CHECK_INTERVAL);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Connection::write(std::string_view bytes) {
  const asio::const_buffer buffer = asio::buffer(bytes);
  co_await write(std::span(&buffer, 1));
}

asio::awaitable<void> Connection::write(std::span<const asio::const_buffer> buffers) {
  const auto started = Deadlines::Clock::now();
  if (!tls_) {
    for (const asio::const_buffer& buffer : buffers) {
      for (std::size_t written = 0; written < buffer.size();) {
        const auto part = asio::buffer(buffer + written);
        const auto [n, ec] = co_await plain_step(
            [this, part](std::error_code& ec) { return socket_->write_some(part, ec); },
            asio::socket_base::wait_write, Deadlines::WRITE, started);
        if (ec) fail(ec);
        written += n;
      }
    }
    co_return;
  }
  for (const asio::const_buffer& buffer : buffers) {
    const char* data = static_cast<const char*>(buffer.data());
    for (std::size_t written = 0; written < buffer.size();) {
      const char* part = data + written;
      const int size = static_cast<int>(std::min<std::size_t>(buffer.size() - written, INT_MAX));
      const int n = co_await tls_step([part, size](SSL* ssl) { return SSL_write(ssl, part, size); },
                                     Deadlines::WRITE, started);
      if (n == 0) throw std::system_error(asio::ssl::error::stream_truncated);
      written += static_cast<std::size_t>(n);
    }
  }
}

void Connection::shutdown_send() {
  std::error_code ignored;  // a peer that has gone already needs no end of stream
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Connection::close() {
  std::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
}

}  // namespace vaneproxy
