// The loopback listener that receives the browser's redirect at the end of the authorization
// (RFC 8252, section 7.3): a small HTTP server on 127.0.0.1 and ::1.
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

// A page for the browser.
struct BrowserPage {
  int status;
  std::string reason;
  std::string title;
  std::string text;
};

// The complete HTTP response that shows `page`; the connection closes after it.
std::string http_response(const BrowserPage& page);

// The query of a request head (request line up to the blank line) that asks for the redirect
// path: "GET /", with or without a query. Nothing for any other method or path.
std::optional<Query> redirect_query(std::string_view request_head);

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

  // Serves the browser: each request for "/" goes to `handle`, other paths (a browser asks for
  // /favicon.ico) get a 404. Ends when a reply of `handle` is final and its page has been sent,
  // after `time_limit`, or when `stop` is requested.
  WaitEnd serve(std::chrono::milliseconds time_limit, std::stop_token stop, const RedirectHandler& handle);

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vaneproxy::oauth
