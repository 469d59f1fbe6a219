#include "streams.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace vaneproxy {
namespace {

using asio::use_awaitable;

// A provider that accepts the TCP connection but never finishes the handshake must not hold
// the mail client forever.
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(30);
// One TLS record's worth of plain text: a TLS read returns at most one record at a time.
constexpr std::size_t READ_SIZE = 16 * 1024;

bool is_ip_literal(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void prepare_tls(asio::ssl::stream<asio::ip::tcp::socket&>& tls, const std::string& host) {
  // SNI for host names only: an address literal must not be sent as a server name.
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    throw std::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category(),
                            "SNI");
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
}

}  // namespace

void set_no_delay(asio::ip::tcp::socket& socket) {
  std::error_code ignored;  // a socket that cannot take it still works, only slower
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

std::shared_ptr<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (ca_file && !ca_file->empty()) ctx->load_verify_file(*ca_file);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void Deadlines::begin(Kind kind, Clock::time_point deadline) {
  deadlines_[kind] = deadline;
  if (!armed_at_ || *armed_at_ > deadline) arm(deadline);
}

void Deadlines::detach() {
  socket_ = nullptr;
  timer_.cancel();
}

void Deadlines::arm(Clock::time_point at) {
  armed_at_ = at;
  timer_.expires_at(at);
  // Holds this object until the wait ends: detach() cancels it when the connection goes.
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->on_timer();
  });
}

void Deadlines::on_timer() {
  armed_at_.reset();
  if (!socket_) return;
  const Clock::time_point earliest = std::min(deadlines_[READ], deadlines_[WRITE]);
  if (earliest == Clock::time_point::max()) return;  // nothing waits: the next operation arms again
  if (earliest > Clock::now()) {
    arm(earliest);  // the operation that the timer was set for has ended; a later one waits
    return;
  }
  expired_ = true;
  std::error_code ignored;
  socket_->cancel(ignored);
}

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::make_unique<asio::ip::tcp::socket>(std::move(socket))) {}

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
                                                std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  Connection conn{asio::ip::tcp::socket(executor)};

  // On expiry the socket is closed, which ends the pending connect or handshake.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(executor, CONNECT_TIMEOUT);
  deadline.async_wait([expired, socket = conn.socket_.get()](std::error_code ec) {
    if (ec) return;  // cancelled: the connection was made in time, and `socket` may be gone
    *expired = true;
    std::error_code ignored;
    socket->close(ignored);
  });
  try {
    asio::ip::tcp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    auto endpoints = co_await resolver.async_resolve(host, service, use_awaitable);
    co_await asio::async_connect(*conn.socket_, endpoints, use_awaitable);
    set_no_delay(*conn.socket_);
    if (tls) co_await conn.start_tls(tls, host);
  } catch (const std::system_error&) {
    if (*expired)
      throw std::system_error(std::make_error_code(std::errc::timed_out),
                              "Connect to " + host + ":" + std::to_string(port));
    throw;
  }
  deadline.cancel();
  co_return conn;
}

asio::awaitable<void> Connection::start_tls(const std::shared_ptr<asio::ssl::context>& tls,
                                            const std::string& host) {
  // Bytes that came in the clear after the go-ahead would later be read as if they had come
  // over TLS: anyone on the path could put a reply there.
  if (end_ != begin_)
    throw std::runtime_error("The provider sent bytes in the clear after its STARTTLS go-ahead");
  tls_context_ = tls;
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(*socket_, *tls_context_);
  prepare_tls(*tls_, host);
  begin_limited(Deadlines::READ, Deadlines::Clock::now());
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                             asio::experimental::as_tuple(use_awaitable));
  end_limited(Deadlines::READ);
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

asio::awaitable<void> Connection::fill(Deadlines::Clock::time_point started) {
  make_room(READ_SIZE);
  auto target = asio::buffer(buffer_.get() + end_, capacity_ - end_);
  begin_limited(Deadlines::READ, started);
  auto [ec, n] = tls_ ? co_await tls_->async_read_some(target, asio::experimental::as_tuple(use_awaitable))
                      : co_await socket_->async_read_some(target, asio::experimental::as_tuple(use_awaitable));
  end_limited(Deadlines::READ);
  end_ += n;
  // A peer that closes a TLS connection without close_notify has still ended the stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    eof_ = true;
  else if (ec)
    fail(ec);
}

asio::awaitable<std::string> Connection::read_line() {
  const auto started = Deadlines::Clock::now();  // the limit bounds the whole line
  std::size_t searched = 0;  // bytes of unread() known to hold no line feed
  for (;;) {
    const std::string_view pending = unread();
    const std::size_t newline = pending.find('\n', searched);
    if (newline != std::string_view::npos && newline <= LINE_LIMIT) {
      begin_ += newline + 1;
      co_return std::string(pending.substr(0, newline + 1));
    }
    if (pending.size() > LINE_LIMIT) throw LineTooLong();
    if (eof_) {
      begin_ = end_;
      co_return std::string(pending);
    }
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

asio::awaitable<void> Connection::write(std::string_view bytes) {
  const asio::const_buffer buffer = asio::buffer(bytes);
  co_await write(std::span(&buffer, 1));
}

asio::awaitable<void> Connection::write(std::span<const asio::const_buffer> buffers) {
  begin_limited(Deadlines::WRITE, Deadlines::Clock::now());
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, buffers, asio::experimental::as_tuple(use_awaitable))
                      : co_await asio::async_write(*socket_, buffers, asio::experimental::as_tuple(use_awaitable));
  end_limited(Deadlines::WRITE);
  if (ec) fail(ec);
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
