// The loopback listener that receives the browser's redirect at the end of the authorization
// (RFC 8252, section 7.3): a small HTTP server on 127.0.0.1 and ::1. It also serves the start
// page that the browser is opened at, which sends the browser on to the authorization page: the
// authorization address holds the state, so it must not go on the browser's command line, which
// every account of the machine can read. The listener serves only the account that runs the
// program (where the platform tells who holds a connection, see peer_account).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vaneproxy::oauth {

using Query = std::map<std::string, std::string>;

// The path of the start page. Its address holds no secret.
inline constexpr std::string_view START_PATH = "/start";

// A page for the browser.
struct BrowserPage {
  int status;
  std::string reason;
  std::string title;
  std::string text;
  std::string location = {};  // where a redirect sends the browser; empty: no redirect
};

// The complete HTTP response that shows `page`; the connection closes after it.
std::string http_response(const BrowserPage& page);

// The query of a request head (request line up to the blank line) that asks for the redirect
// path: "GET /", with or without a query. Nothing for any other method or path.
std::optional<Query> redirect_query(std::string_view request_head);

// Whether a request head asks for the start page: "GET /start", with or without a query.
bool asks_for_start_page(std::string_view request_head);

// What the flow makes of one redirect: the page for the browser, and whether the wait is over.
struct RedirectReply {
  BrowserPage page;
  bool final;
};
using RedirectHandler = std::function<RedirectReply(const Query& query)>;

enum class WaitEnd { answered, time_limit, stopped };

class RedirectListener {
 public:
  // Listens on 127.0.0.1 at `port`, and on ::1 where the machine has IPv6. Throws
  // AuthorizationError when the port cannot be had.
  explicit RedirectListener(int port);
  ~RedirectListener();

  // Serves the browser: the start page redirects to `authorization_url`, each request for "/"
  // goes to `handle`, other paths (a browser asks for /favicon.ico) get a 404. A connection of
  // another account is closed at once, unanswered and unread. Ends when a reply of `handle` is
  // final and its page has been sent, after `time_limit`, or when `stop` is requested.
  WaitEnd serve(std::chrono::milliseconds time_limit, std::stop_token stop,
                const std::string& authorization_url, const RedirectHandler& handle);

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vaneproxy::oauth
