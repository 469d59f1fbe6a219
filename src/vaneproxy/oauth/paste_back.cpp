/*
 * Lets a sign-in be finished by hand through the loopback listener, for a browser that cannot
 * reach it. authorization_address asks the listener's start page where it would send the browser,
 * pasted_query takes the query out of the address the user pastes back, and deliver_redirect hands
 * that query to the listener as the browser would have. Both requests need the listener to be
 * running on the given port.
 */
#include "vaneproxy/oauth/paste_back.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/redirect.hpp"

namespace vaneproxy::oauth {

namespace {

// A listener's answer is a short page; anything longer is not one of ours.
constexpr std::size_t ANSWER_LIMIT = 64 * 1024;

struct LoopbackAnswer {
  std::string head;  // status line and header fields
  std::string body;
};

// "GET target" at the listener of this process on 127.0.0.1:`port`, whose answer ends with the
// connection.
LoopbackAnswer loopback_get(int port, const std::string& target) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    std::error_code error;
    // Reads until the listener closes the connection or the limit is reached. The end of the
    // connection arrives as an error, so it is taken as a code and not thrown; the search for the
    // blank line decides whether an answer came.
    asio::read(socket, asio::dynamic_buffer(answer, ANSWER_LIMIT), error);
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) throw AuthorizationError("The sign-in's listener gave no answer");
    return {answer.substr(0, head_end), answer.substr(head_end + 4)};
  } catch (const std::system_error& e) {
    throw AuthorizationError(std::string("The sign-in's listener cannot be reached: ") + e.what());
  }
}

// The text between `open` and `close` in `text`; empty when it has none.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const std::size_t begin = text.find(open);
  if (begin == std::string::npos) return {};
  const std::size_t end = text.find(close, begin + open.size());
  if (end == std::string::npos) return {};
  return text.substr(begin + open.size(), end - begin - open.size());
}

}  // namespace

std::optional<std::string> pasted_query(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  // Blanks or control characters inside the line would break the request line that
  // deliver_redirect builds from the query unescaped.
  if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return std::nullopt;
  // The fragment goes first, so a "?" inside it is not mistaken for the query:
  // "/?code=a&state=b#x?y" gives "code=a&state=b".
  line = line.substr(0, line.find('#'));
  const std::size_t question = line.find('?');
  if (question == std::string_view::npos || question + 1 == line.size()) return std::nullopt;
  return std::string(line.substr(question + 1));
}

std::string authorization_address(int port) {
  const LoopbackAnswer answer = loopback_get(port, std::string(START_PATH));
  // The head was cut before its last line break; adding one back lets Location be found even as
  // the last field.
  std::string location = between(answer.head + "\r\n", "\r\nLocation: ", "\r\n");
  if (location.empty()) throw AuthorizationError("The sign-in's start page sent no address");
  return location;
}

std::string deliver_redirect(int port, const std::string& query) {
  return between(loopback_get(port, "/?" + query).body, "<title>", "</title>");
}

}  // namespace vaneproxy::oauth
