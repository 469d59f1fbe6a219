#include "vaneproxy/oauth/redirect.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <list>
#include <vector>

#include "vaneproxy/net/accept.hpp"
#include "vaneproxy/net/deadlines.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/platform/peer_account.hpp"

namespace vaneproxy::oauth {

namespace {

using asio::use_awaitable;
using asio::ip::tcp;

// A browser connection that has not sent its whole request by then is dropped (browsers open
// speculative connections that never send anything); sending the answer has as long again.
constexpr std::chrono::seconds REQUEST_TIME_LIMIT{10};
constexpr std::size_t REQUEST_SIZE_LIMIT = 16 * 1024;
constexpr std::size_t OPEN_CONNECTION_LIMIT = 16;

const BrowserPage NOT_FOUND{404, "Not Found", "Not found", "Nothing here."};
const BrowserPage TOO_LARGE{431, "Request Header Fields Too Large", "Error", "Request too large."};

struct RequestHead {
  enum { complete, too_large, gone } state;
  std::string bytes;
};

asio::awaitable<RequestHead> read_head(tcp::socket& socket) {
  std::string data;
  auto [error, size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(data, REQUEST_SIZE_LIMIT), "\r\n\r\n",
                                      asio::experimental::as_tuple(use_awaitable));
  if (error == asio::error::not_found) co_return RequestHead{RequestHead::too_large, {}};
  if (error) co_return RequestHead{RequestHead::gone, {}};
  data.resize(size);
  co_return RequestHead{RequestHead::complete, std::move(data)};
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [error, size] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(use_awaitable));
  co_return !error;
}

// The target of a GET request line (METHOD SP TARGET SP VERSION), split at its "?": the path and
// the query (empty without one). Nothing for any other method or a line of another form.
std::optional<std::pair<std::string_view, std::string_view>> get_target(std::string_view request_head) {
  std::string_view line = request_head.substr(0, request_head.find("\r\n"));
  auto first = line.find(' ');
  auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (line.substr(0, first) != "GET" || second == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(first + 1, second - first - 1);
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::pair{target, std::string_view{}};
  return std::pair{target.substr(0, question), target.substr(question + 1)};
}

// Whether the account that runs the program holds the other end of `socket`, or the platform
// cannot tell. Another account could otherwise end the authorization with a redirect of its own
// making, read the start page's address, or hold every connection slot so that the browser's
// redirect finds none.
bool from_own_account(const tcp::socket& socket) {
  try {
    return is_own_account(peer_account(socket));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string http_response(const BrowserPage& page) {
  std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(page.title) +
                     "</title></head><body><h1>" + html_escape(page.title) + "</h1><p>" +
                     html_escape(page.text) + "</p></body></html>\n";
  std::string location = page.location.empty() ? "" : "\r\nLocation: " + page.location;
  return "HTTP/1.1 " + std::to_string(page.status) + " " + page.reason + location +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

std::optional<Query> redirect_query(std::string_view request_head) {
  auto target = get_target(request_head);
  if (!target || target->first != "/") return std::nullopt;
  return parse_query(target->second);
}

bool asks_for_start_page(std::string_view request_head) {
  auto target = get_target(request_head);
  return target && target->first == START_PATH;
}

// One wait for the redirect on a loop of its own: an accept loop per address, one coroutine per
// browser connection, and a deadline for the whole wait. It runs on the thread that asked for
// the token, which the flow blocks anyway.
class RedirectListener::Server {
 public:
  explicit Server(int port) : deadline_(io_) {
    if (port < 1 || port > 65535) throw AuthorizationError("Invalid redirect port " + std::to_string(port));
    const auto number = static_cast<unsigned short>(port);
    listen_on({asio::ip::address_v4::loopback(), number}, true);
    listen_on({asio::ip::address_v6::loopback(), number}, false);
  }

  WaitEnd serve(std::chrono::milliseconds time_limit, std::stop_token stop,
                const std::string& authorization_url, const RedirectHandler& handle) {
    start_page_ = {302, "Found", "Authorization", "Continue to the authorization page of your provider.",
                   authorization_url};
    handle_ = &handle;
    deadline_.expires_after(time_limit);
    deadline_.async_wait([this](std::error_code error) {
      if (!error) finish(WaitEnd::time_limit);
    });
    for (auto& acceptor : acceptors_) asio::co_spawn(io_, accept_browsers(acceptor), asio::detached);
    std::stop_callback on_stop(stop, [this] { asio::post(io_, [this] { finish(WaitEnd::stopped); }); });
    io_.run();
    if (failure_) std::rethrow_exception(failure_);
    return *end_;
  }

 private:
  void listen_on(const tcp::endpoint& endpoint, bool required) {
    tcp::acceptor acceptor(io_);
    std::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
      // On Windows the option would let the bind succeed beside another program's listener on the
      // port, which might then get the browser's redirect (see run.cpp's listen_on).
#ifndef _WIN32
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
      if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
      acceptor.bind(endpoint, error);
    }
    if (!error) acceptor.listen(OPEN_CONNECTION_LIMIT, error);
    if (!error) {
      acceptors_.push_back(std::move(acceptor));
      return;
    }
    // A machine without IPv6 on loopback still works through 127.0.0.1; a port that another
    // program holds does not, as the browser might hand the code to that program.
#ifdef _WIN32
    constexpr int ADDRESS_NOT_AVAILABLE = WSAEADDRNOTAVAIL;
#else
    constexpr int ADDRESS_NOT_AVAILABLE = EADDRNOTAVAIL;
#endif
    bool no_such_address = error == std::error_code(ADDRESS_NOT_AVAILABLE, asio::error::get_system_category()) ||
                           error == asio::error::address_family_not_supported;
    if (required || !no_such_address)
      throw AuthorizationError("Cannot listen on port " + std::to_string(endpoint.port()) +
                               " for the authorization redirect: " + error.message());
  }

  asio::awaitable<void> accept_browsers(tcp::acceptor& acceptor) {
    try {
      for (;;) {
        tcp::socket socket = co_await accept_connection(acceptor, {});
        // Connections of other accounts, and those beyond the limit, are closed at once.
        if (from_own_account(socket) && open_.size() < OPEN_CONNECTION_LIMIT)
          asio::co_spawn(io_, serve_browser(std::move(socket)), asio::detached);
      }
    } catch (const std::system_error& e) {
      if (!end_)
        fail(std::make_exception_ptr(AuthorizationError(std::string("Redirect listener: ") + e.what())));
    }
  }

  asio::awaitable<void> serve_browser(tcp::socket socket) {
    auto entry = open_.insert(open_.end(), &socket);
    struct Forget {
      std::list<tcp::socket*>& open;
      std::list<tcp::socket*>::iterator entry;
      ~Forget() {
        if (entry != open.end()) open.erase(entry);
      }
    } forget{open_, entry};

    auto head = co_await within(REQUEST_TIME_LIMIT, read_head(socket));
    if (!head || head->state == RequestHead::gone || end_) co_return;
    BrowserPage page = NOT_FOUND;
    bool final = false;
    if (head->state == RequestHead::too_large) {
      page = TOO_LARGE;
    } else if (asks_for_start_page(head->bytes)) {
      page = start_page_;
    } else if (auto query = redirect_query(head->bytes)) {
      try {
        auto reply = (*handle_)(*query);
        page = std::move(reply.page);
        final = reply.final;
      } catch (...) {
        fail(std::current_exception());
        co_return;
      }
    }
    if (final) {
      // The wait is over: everything else closes while this browser still gets its page.
      open_.erase(std::exchange(forget.entry, open_.end()));
      finish(WaitEnd::answered);
    }
    co_await within(REQUEST_TIME_LIMIT, write_all(socket, http_response(page)));
  }

  // The wait ends with an error that `serve` throws.
  void fail(std::exception_ptr failure) {
    failure_ = failure;
    finish(WaitEnd::stopped);
  }

  void finish(WaitEnd end) {
    if (end_) return;
    end_ = end;
    deadline_.cancel();
    for (auto& acceptor : acceptors_) acceptor.close();
    for (tcp::socket* socket : open_) socket->close();
  }

  asio::io_context io_;
  asio::steady_timer deadline_;
  std::vector<tcp::acceptor> acceptors_;
  std::list<tcp::socket*> open_;  // browser connections being served
  BrowserPage start_page_;
  const RedirectHandler* handle_ = nullptr;
  std::optional<WaitEnd> end_;
  std::exception_ptr failure_;
};

RedirectListener::RedirectListener(int port) : server_(std::make_unique<Server>(port)) {}

RedirectListener::~RedirectListener() = default;

WaitEnd RedirectListener::serve(std::chrono::milliseconds time_limit, std::stop_token stop,
                                const std::string& authorization_url, const RedirectHandler& handle) {
  return server_->serve(time_limit, stop, authorization_url, handle);
}

}  // namespace vaneproxy::oauth
