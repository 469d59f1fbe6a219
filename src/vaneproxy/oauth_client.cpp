/*
 * Gets OAuth tokens in two ways: by a browser sign-in (authorization code with PKCE) and by
 * refreshing a grant already held. run_local_server binds the loopback listener, has the browser
 * opened, waits for a redirect that carries its own state and trades the code in through
 * post_form. refresh goes straight to post_form, and both pass the answer to take_grant, which
 * alone decides whether it is a grant. A failed transfer leaves post_form as TransferError and
 * becomes the caller's AuthorizationError or RefreshError. The stop token reaches both the
 * listener's poll loop and libcurl's progress callback, so either wait can be cut short.
 */
#include "oauth_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "output.hpp"
#include "params.hpp"

// POSIX leaves this declaration to the program; launch() passes it on so that the browser inherits
// the environment.
extern char** environ;

namespace vaneproxy::oauth {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one poll() may sleep before the stop request and the time limit are looked at again.
constexpr std::chrono::milliseconds WAKE_UP_INTERVAL{200};
// A browser connection that has not sent its whole request by then is dropped (browsers open
// speculative connections that never send anything).
constexpr std::chrono::seconds REQUEST_TIME_LIMIT{10};
// Looked at after each read of up to 4096 bytes, so a buffer can pass it a little: 16383 bytes
// held plus 4096 read makes 20479.
constexpr std::size_t REQUEST_SIZE_LIMIT = 16 * 1024;
constexpr std::size_t PENDING_CONNECTION_LIMIT = 16;
constexpr long CONNECT_TIMEOUT_SECONDS = 30;
// Covers the whole transfer, connecting included: a connection that took 25 seconds leaves 35 for
// the request and the answer.
constexpr long TRANSFER_TIMEOUT_SECONDS = 60;
// The longest lifetime of an access token that an answer can give.
constexpr std::chrono::seconds LONGEST_LIFETIME = std::chrono::years(100);
// A URL opener that fails reports so quickly; one still running by then has taken the URL.
constexpr std::chrono::seconds OPENER_CHECK_TIME{3};

// ---------------------------------------------------------------- encodings

std::string url_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index into HEX. "é" in UTF-8
  // is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (unreserved || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The value of a hex digit, or -1 for any other character; query_decode tests both digits for that
// before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a query string ("+" is a blank there).
std::string query_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, an "A"; the two digits are then skipped. An incomplete or
      // malformed escape such as "%4" or "%zz" does not get here and stays in the text as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits before it decodes, so an escaped "&" or "=" inside a value does not cut it. A name
// without "=" gets an empty value, and empty pairs ("a=1&&b=2") are passed over.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> result;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "a" the value "b=c".
    auto eq = pair.find('=');
    auto key = query_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string{} : query_decode(pair.substr(eq + 1));
    // emplace does not overwrite, so the first of repeated names wins: "a=1&a=2" yields 1.
    result.emplace(std::move(key), std::move(value));
  }
  return result;
}

namespace {

// Serves both the POST body and the query of the authorization URL. A blank becomes "%20" rather
// than "+", which is right in either place.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(key) + '=' + url_encode(value);
  }
  return body;
}

// Base64 with "-" and "_" for "+" and "/" and without padding, as PKCE demands and as a URL can
// carry unescaped. 32 bytes take 4 * ((32 + 2) / 3) = 44 characters, of which one is "=", so 43
// remain.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// `bytes` random bytes from the system's generator, URL-safe.
std::string random_urlsafe(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // Any result but 1 means that the buffer was not filled with random bytes. It started as zeros,
  // so carrying on would give a state or verifier that anyone could predict.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
    throw AuthorizationError("No random numbers for the authorization");
  return base64url(buffer.data(), buffer.size());
}

// The S256 challenge: the hash is taken over the verifier's characters as sent, not over the
// random bytes behind them. The 32-byte digest always encodes to 43 characters.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw AuthorizationError("SHA-256 failed");
  return base64url(digest, size);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Keeps text from the redirect or the token endpoint, such as an error description, from acting as
// markup in answer_page. Bytes of UTF-8 sequences pass through unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- token endpoint

// No answer came: the transfer failed or was cancelled.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void global_curl_init() {
  static std::once_flag once;
  // Transfers may start on several threads, and the global set-up must happen once before them.
  // When the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransferError("libcurl initialisation failed");
  });
}

// libcurl delivers the body in pieces, so each is appended; returning anything but the size
// received would abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpAnswer*>(user)->body.append(data, size * count);
  return size * count;
}

// Called for each header line. Only status lines are kept, without their line end, and a later one
// replaces an earlier one, so after an interim response the final status line remains.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<HttpAnswer*>(user)->status_line = line;
  }
  return size * count;
}

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// post_form reports as a cancelled request.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Adds the configured CA file to the trust store that libcurl has already filled with the
// default anchors, so that both are trusted.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A file that cannot be loaded fails the transfer instead of falling back to the default anchors
  // without a word.
  return X509_STORE_load_file(store, ca_file->c_str()) == 1 ? CURLE_OK
                                                            : CURLE_SSL_CACERT_BADFILE;
}

// Returns whatever answer the server gave, HTTP errors included, since their body holds the
// provider's reason; the caller judges the status. It throws TransferError only when no full
// answer came.
HttpAnswer post_form(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::stop_token& stop) {
  global_curl_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransferError("libcurl could not create a transfer");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);

  // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so this string must live until the
  // transfer is over.
  const std::string body = form_encode(fields);
  // add_ca_file gets a pointer to this local copy, which stays in place for the whole transfer.
  const std::optional<std::string> ca_file = args.ca_file;
  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The body carries the client secret: never let it travel in clear or to another host.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A 3xx status therefore comes back as an ordinary answer, and take_grant turns it down.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  // Progress reports are off by default; without this line check_stop would not be called and a
  // stop request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_SECONDS);
  // Keeps libcurl from using signals for timeouts, which does not go with transfers on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (ca_file && !ca_file->empty()) {
    // A cached store would be shared with later transfers; each one gets its own here.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*ca_file);
  }
  CURLcode rc = curl_easy_perform(c);
  // check_stop is the callback that leads to this code, so it means a stop request and not a
  // network failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw TransferError("Request cancelled");
  if (rc != CURLE_OK)
    throw TransferError(std::string("Token endpoint: ") +
                        (error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Turns the relative lifetime into a point in time: 3600 gives `now` plus one hour. Some providers
// send the number as a string, so "3600" counts too. A missing or unreadable value gives nullopt,
// which Credentials::expired takes as no known end.
std::optional<Clock::time_point> expiry_from(const nlohmann::json& response,
                                             Clock::time_point now) {
  auto it = response.find("expires_in");
  if (it == response.end()) return std::nullopt;
  double seconds = 0;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    try {
      seconds = static_cast<double>(std::stoll(it->get<std::string>()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The clock reaches only a few hundred years: a longer lifetime counts as the longest.
  const auto longest = static_cast<double>(LONGEST_LIFETIME.count());
  // The clamp must come before the cast: converting a double such as 1e300 to long long is
  // undefined. Fractions are cut off, so 3599.9 counts as 3599 seconds.
  return now + std::chrono::seconds(static_cast<long long>(std::clamp(seconds, -longest, longest)));
}

}  // namespace

// Never throws on malformed text: with exceptions off the parser returns a discarded value, which
// is no object either. Callers can thus use find() on the result without a check.
nlohmann::json parse_object(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

// The best reason at hand, from the most telling to the least: the description, the error code,
// the HTTP status line, the bare number. {"error":"invalid_grant"} alone yields "invalid_grant".
std::string provider_text(const HttpAnswer& answer) {
  auto json = parse_object(answer.body);
  for (const char* key : {"error_description", "error"}) {
    auto it = json.find(key);
    if (it != json.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return *it;
  }
  if (!answer.status_line.empty()) return answer.status_line;
  return "HTTP status " + std::to_string(answer.status);
}

// True when the answer grants a token, that is, a 2xx status and a string "access_token". On false
// `credentials` is left untouched, so a failed refresh does not harm the tokens held. An answer
// without a new refresh token keeps the old one, as providers often leave it out of a refresh.
bool take_grant(const HttpAnswer& answer, const nlohmann::json& response, Clock::time_point now,
                Credentials& credentials) {
  auto access = response.find("access_token");
  if (answer.status / 100 != 2 || access == response.end() || !access->is_string()) return false;
  credentials.token = access->get<std::string>();
  // Overwritten even when the answer names no lifetime: the old token's expiry must not be applied
  // to the new one.
  credentials.expiry = expiry_from(response, now);
  if (auto r = response.find("refresh_token"); r != response.end() && r->is_string())
    credentials.refresh_token = r->get<std::string>();
  return true;
}

namespace {

// Runs of whitespace count as one separator, so no empty item comes out, and a blank string gives
// an empty list.
std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string item; in >> item;) out.push_back(item);
  return out;
}

// ---------------------------------------------------------------- redirect listener

class Socket {
 public:
  Socket() = default;
  // Takes over the descriptor and closes it in the end. A negative value, as a failed socket() or
  // accept4() returns, is allowed and stands for no socket.
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes its own descriptor before it takes the other. Erasing from `pending_` depends on this:
  // later elements are moved down over the erased one, whose connection must be closed then.
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Best effort with a time limit. The sockets do not block, so a full send buffer shows as EAGAIN
// and is waited for in short polls. A stop request is not looked at here; the time limit alone
// bounds a browser that does not read.
void send_all(const Socket& socket, std::string_view data) {
  auto deadline = SteadyClock::now() + REQUEST_TIME_LIMIT;
  while (!data.empty() && SteadyClock::now() < deadline) {
    // Without MSG_NOSIGNAL, writing to a connection that the browser has closed would raise
    // SIGPIPE, which by default ends the whole process.
    ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{socket.fd(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(WAKE_UP_INTERVAL.count()));
    } else {
      return;  // the browser went away; nothing to tell it any more
    }
  }
}

// `title` and `text` are escaped here, so callers pass plain text. `reason` goes into the status
// line as it is and must be a fixed phrase without line breaks. Content-Length counts the bytes of
// the finished page.
void answer_page(const Socket& socket, int status, std::string_view reason,
                 std::string_view title, std::string_view text) {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     html_escape(title) + "</title></head><body><h1>" + html_escape(title) +
                     "</h1><p>" + html_escape(text) + "</p></body></html>\n";
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(page.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
  send_all(socket, response);
}

// A request for the redirect path, with its connection kept open for the answer.
struct Redirect {
  Socket connection;
  std::map<std::string, std::string> query;
};

// A small single-threaded HTTP server on loopback. The port stays bound for the life of the
// object, and connections that have not finished their request are kept in `pending_` from one
// next() call to the following one.
class RedirectListener {
 public:
  explicit RedirectListener(int port) {
    // Checked before the casts to 16 bits below, which would wrap: 65616 would quietly become port
    // 80.
    if (port < 1 || port > 65535)
      throw AuthorizationError("Invalid redirect port " + std::to_string(port));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to loopback only, so other machines cannot reach the listener.
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listen_on(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, port, true);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    listen_on(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, port, false);
  }

  // Serves the browser until a request for "/" arrives (returned), the deadline passes or a
  // stop is requested (nullopt). Other paths, such as /favicon.ico, get a 404.
  std::optional<Redirect> next(SteadyClock::time_point deadline, const std::stop_token& stop) {
    while (!stop.stop_requested() && SteadyClock::now() < deadline) {
      // The list is rebuilt each round because connections come and go. Listeners come first, so
      // pending connection i is at listeners_.size() + i, which the loop below relies on.
      std::vector<pollfd> fds;
      for (const auto& l : listeners_) fds.push_back({l.fd(), POLLIN, 0});
      for (const auto& p : pending_) fds.push_back({p.socket.fd(), POLLIN, 0});
      // Never longer than the wake-up interval, so that a stop request is noticed. The cast to
      // milliseconds rounds down, and the 1 added makes up for it: with 0.4 ms left the poll waits
      // 1 ms instead of spinning with 0.
      auto wait = std::min<SteadyClock::duration>(WAKE_UP_INTERVAL, deadline - SteadyClock::now());
      int ready = ::poll(fds.data(), fds.size(),
                         static_cast<int>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
                             1);
      if (ready < 0 && errno != EINTR)
        throw AuthorizationError(std::string("Redirect listener: ") + std::strerror(errno));
      // Read the pending connections first: accepting changes their indices.
      std::optional<Redirect> found;
      // Backwards, because read_from(i) may erase element i: those below keep their indices and
      // still match `fds`. With two listeners and three connections, erasing i = 2 leaves i = 1 at
      // fds[3] and i = 0 at fds[2].
      for (std::size_t i = pending_.size(); i-- > 0;) {
        const auto& p = fds[listeners_.size() + i];
        // Any event counts, not only POLLIN: a hang-up or an error must reach recv() so that the
        // connection is dropped. Once a redirect is found, the others stay unread for a later
        // call.
        if (!found && p.revents != 0) found = read_from(i);
      }
      // Erases entries, so it may run only after the loop that pairs them with `fds`. Coming
      // before the accepts, it also makes room for new connections.
      drop_stale();
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[i].revents & POLLIN) accept_from(listeners_[i]);
      if (found) return found;
    }
    return std::nullopt;
  }

 private:
  struct Pending {
    Socket socket;
    std::string data;
    SteadyClock::time_point deadline;
  };

  void listen_on(int family, sockaddr* address, socklen_t size, int port, bool required) {
    // SOCK_NONBLOCK lets accept_from empty the queue without getting stuck on the last accept.
    // SOCK_CLOEXEC keeps the launched browser from inheriting the socket and holding the port for
    // as long as it runs.
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // SO_REUSEADDR lets a new sign-in bind the port while connections of the last one still linger
    // in TIME_WAIT.
    int one = 1;
    if (s.fd() >= 0) {
      ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (family == AF_INET6) ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    // The chain ends at the first call that fails, so errno below belongs to that call.
    if (s.fd() >= 0 && ::bind(s.fd(), address, size) == 0 && ::listen(s.fd(), 16) == 0) {
      listeners_.push_back(std::move(s));
      return;
    }
    // A machine without IPv6 on loopback still works through 127.0.0.1; a port that another
    // program holds does not, as the browser might hand the code to that program.
    bool no_such_address = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    if (required || !no_such_address)
      throw AuthorizationError("Cannot listen on port " + std::to_string(port) +
                               " for the authorization redirect: " + std::strerror(errno));
  }

  // Takes all connections that are waiting; accept4() fails once the queue is empty, which ends
  // the loop.
  void accept_from(const Socket& listener) {
    for (;;) {
      Socket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (s.fd() < 0) return;
      // The connection is accepted first and then closed by Socket's destructor. Left in the
      // queue, it would keep the listener readable and every poll would return at once.
      if (pending_.size() >= PENDING_CONNECTION_LIMIT) continue;  // closed at once
      // The time limit runs from the accept and is not extended by data, so a client that sends a
      // byte now and then is dropped as well.
      pending_.push_back({std::move(s), {}, SteadyClock::now() + REQUEST_TIME_LIMIT});
    }
  }

  void drop_stale() {
    auto now = SteadyClock::now();
    std::erase_if(pending_, [now](const Pending& p) { return p.deadline <= now; });
  }

  // Reads what connection i has sent; returns the redirect once its request is complete.
  std::optional<Redirect> read_from(std::size_t i) {
    char buffer[4096];
    ssize_t n = ::recv(pending_[i].socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    // 0 means that the peer closed the connection before its request was complete; what it sent is
    // discarded.
    if (n <= 0) {
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return std::nullopt;
    }
    auto& data = pending_[i].data;
    data.append(buffer, static_cast<std::size_t>(n));
    // The blank line ends the headers, and a GET needs nothing beyond it. The whole buffer is
    // searched, since the four bytes may be split between two reads.
    bool complete = data.find("\r\n\r\n") != std::string::npos;
    if (!complete && data.size() < REQUEST_SIZE_LIMIT) return std::nullopt;
    // Moved out before the erase, which leaves the reference `data` without its element: from here
    // on only `p` may be used.
    Pending p = std::move(pending_[i]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!complete) {
      answer_page(p.socket, 431, "Request Header Fields Too Large", "Error", "Request too large.");
      return std::nullopt;
    }
    // Request line: METHOD SP TARGET SP VERSION
    std::string_view line(p.data.data(), p.data.find("\r\n"));
    // For "GET /?code=a&state=b HTTP/1.1" the first blank is at 3 and the target is
    // "/?code=a&state=b". With fewer than two blanks the target stays empty and the request gets
    // the 404 below.
    auto first = line.find(' ');
    auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    std::string_view target;
    if (first != std::string_view::npos && second != std::string_view::npos)
      target = line.substr(first + 1, second - first - 1);
    auto question = target.find('?');
    if (line.substr(0, first) != "GET" || target.substr(0, question) != "/") {
      answer_page(p.socket, 404, "Not Found", "Not found", "Nothing here.");
      return std::nullopt;
    }
    // Still a view into p.data; parse_query copies what it needs before `p` goes away.
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    return Redirect{std::move(p.socket), parse_query(query)};
  }

  // One or two sockets, fixed once the constructor is done: IPv4 and, where the machine has it,
  // IPv6.
  std::vector<Socket> listeners_;
  std::vector<Pending> pending_;
};

// ---------------------------------------------------------------- browser

std::mutex opener_mutex;
// Empty until set_browser_opener fills it, and then used in place of open_default_browser. Guarded
// by opener_mutex.
BrowserOpener installed_opener;

BrowserOpener current_opener() {
  // A copy is returned, so the lock is not held while the opener runs, which can take seconds.
  std::lock_guard lock(opener_mutex);
  return installed_opener ? installed_opener : BrowserOpener(open_default_browser);
}

// Starts argv[0] from PATH without a shell. True when it started and did not fail at once.
bool launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> raw;
  // posix_spawnp wants non-const pointers but does not change the strings, which belong to `argv`
  // and outlive the call.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  // A browser may run for hours: reap it on a thread of its own, and judge only by how it
  // ends within the first seconds.
  auto status = std::make_shared<std::promise<int>>();
  auto result = status->get_future();
  // The thread is detached and shares ownership of the promise, as launch() may return long before
  // the child ends. Without waitpid() the ended child would stay behind as a zombie.
  std::thread([pid, status] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status->set_value(st);
  }).detach();
  if (result.wait_for(OPENER_CHECK_TIME) != std::future_status::ready) return true;
  // The command ended within the check time. Only exit status 0 counts as success; another status
  // or death by a signal lets open_default_browser try the next command.
  int st = result.get();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- public

bool Credentials::expired(Clock::time_point now) const {
  // A token counts as expired EXPIRY_MARGIN before its real end, so that it does not run out on
  // its way to use. Without a known expiry it never counts as expired.
  return expiry && now >= *expiry - EXPIRY_MARGIN;
}

bool Credentials::valid(Clock::time_point now) const { return !token.empty() && !expired(now); }

// One instance for the whole process. Its creation is thread-safe, but later changes through the
// reference take no lock.
TestSeams& test_seams() {
  static TestSeams seams;
  return seams;
}

// Tries the entries of BROWSER in order and then the platform's own opener. BROWSER set to "a:b -n
// %s" gives the commands "a URL" and "b -n URL". False means that no command took the URL.
bool open_default_browser(const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::istringstream entries(browser);
    for (std::string entry; std::getline(entries, entry, ':');) {
      // Split before the URL is put in, so the URL always stays within one argument. As no shell
      // is involved, its "&" needs no quoting.
      auto words = split_blanks(entry);
      bool placed = false;
      for (auto& w : words) {
        if (auto at = w.find("%s"); at != std::string::npos) {
          w.replace(at, 2, url);
          placed = true;
        }
      }
      if (!words.empty()) {
        if (!placed) words.push_back(url);
        commands.push_back(std::move(words));
      }
    }
  }
#if defined(__APPLE__)
  commands.push_back({"open", url});
#else
  commands.push_back({"xdg-open", url});
#endif
  // Stops at the first command that succeeds, so the URL is not opened twice.
  return std::any_of(commands.begin(), commands.end(), launch);
}

// An empty opener brings open_default_browser back. A sign-in that has already taken its copy
// keeps the old one.
void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener = std::move(opener);
}

// Reads all it needs up front and throws on a missing or non-string entry, so a flow that exists
// has its four client values. Empty strings are not refused here.
InstalledAppFlow::InstalledAppFlow(const nlohmann::json& client_config,
                                   std::vector<std::string> scopes)
    : scopes_(std::move(scopes)) {
  auto installed = client_config.find("installed");
  if (installed == client_config.end() || !installed->is_object())
    throw AuthorizationError("Client configuration has no \"installed\" object");
  auto text = [&](const char* key) {
    auto it = installed->find(key);
    if (it == installed->end() || !it->is_string())
      throw AuthorizationError(std::string("Client configuration lacks \"") + key + "\"");
    return it->get<std::string>();
  };
  client_id_ = text("client_id");
  client_secret_ = text("client_secret");
  auth_uri_ = text("auth_uri");
  token_uri_ = text("token_uri");
}

std::string InstalledAppFlow::authorization_url(
    const std::string& redirect_uri, const std::string& state, const std::string& code_challenge,
    const std::optional<std::string>& login_hint) const {
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", client_id_},
      {"redirect_uri", redirect_uri},
      {"scope", join(scopes_, " ")},
      {"state", state},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      // Google issues a refresh token only with this; other providers ignore it.
      {"access_type", "offline"},
  };
  if (login_hint) query.emplace_back("login_hint", *login_hint);
  // An endpoint that already has a query is extended with "&": one ending in "?p=x" goes on with
  // "&response_type=code".
  return auth_uri_ + (auth_uri_.find('?') == std::string::npos ? '?' : '&') + form_encode(query);
}

// Blocks until the sign-in succeeds, fails, runs out of time or is stopped. Only a redirect with
// the right state can complete it or end it with the provider's error; stray requests are answered
// and the wait goes on.
Credentials InstalledAppFlow::run_local_server(int port,
                                               const std::optional<std::string>& login_hint,
                                               std::stop_token stop) {
  // Bound before the browser opens: a port in use is found before the user signs in, and a quick
  // redirect finds the listener ready.
  RedirectListener listener(port);
  // "localhost" may lead the browser to either loopback address, hence the listeners for both. The
  // token request must repeat this string exactly.
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + "/";
  // Fresh for each run and echoed by the provider, which ties a redirect to this very sign-in.
  const std::string state = random_urlsafe(32);
  // 48 bytes become 64 characters, within the 43 to 128 that PKCE allows. The URL shows only the
  // challenge; the verifier itself goes out with the token request alone.
  const std::string verifier = random_urlsafe(48);
  const std::string url = authorization_url(redirect_uri, state, pkce_challenge(verifier),
                                            login_hint);
  // A failed opener does not end the sign-in: the user can open the printed address by hand while
  // the listener waits.
  if (!current_opener()(url))
    print_line("Please open this address in your browser to authorize Mailvane: " + url);

  const auto limit = test_seams().authorization_time_limit;
  // Counted from after the opener has returned, and set once: redirects with a wrong state do not
  // win more time.
  const auto deadline = SteadyClock::now() + limit;
  bool wrong_state_seen = false;
  for (;;) {
    auto redirect = listener.next(deadline, stop);
    if (!redirect) {
      // next() returns nothing for a stop as well as for the deadline, so the stop is told apart
      // here.
      if (stop.stop_requested()) throw AuthorizationError("Authorization cancelled");
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      throw AuthorizationError(
          "Authorization not completed within " + std::to_string(seconds) + " seconds" +
          (wrong_state_seen ? " (a redirect with a wrong or missing state was refused)" : ""));
    }
    const auto& query = redirect->query;
    const Socket& browser = redirect->connection;
    // Anything without our state may come from another web page or an old browser tab: it must
    // neither complete nor end this authorization.
    auto got_state = query.find("state");
    if (got_state == query.end() || got_state->second != state) {
      wrong_state_seen = true;
      answer_page(browser, 400, "Bad Request", "Unknown authorization",
                  "This answer does not belong to the authorization that Mailvane is waiting "
                  "for. Please start the authorization again from Mailvane.");
      continue;
    }
    // Reached only with the right state, so this is the provider's own answer. "access_denied"
    // with the description "No consent" reads "Authorization refused: access_denied (No consent)".
    if (auto error = query.find("error"); error != query.end()) {
      std::string message = (error->second == "access_denied" ? "Authorization refused: "
                                                              : "Authorization failed: ") +
                            error->second;
      if (auto d = query.find("error_description"); d != query.end() && !d->second.empty())
        message += " (" + d->second + ")";
      answer_page(browser, 200, "OK", "Authorization not completed",
                  message + ". You may close this window.");
      throw AuthorizationError(message);
    }
    auto code = query.find("code");
    if (code == query.end() || code->second.empty()) {
      answer_page(browser, 400, "Bad Request", "Authorization failed",
                  "The answer holds no authorization code.");
      throw AuthorizationError("Authorization failed: the redirect holds no authorization code");
    }
    // The browser is still waiting for its page during the exchange. The outer handler shows it
    // any AuthorizationError before passing that on; the inner one turns a TransferError into such
    // an error so that it takes the same way.
    try {
      HttpAnswer answer;
      try {
        answer = post_form(token_uri_,
                           {{"grant_type", "authorization_code"},
                            {"code", code->second},
                            {"redirect_uri", redirect_uri},
                            {"client_id", client_id_},
                            {"client_secret", client_secret_},
                            {"code_verifier", verifier}},
                           stop);
      } catch (const TransferError& e) {
        throw AuthorizationError(e.what());
      }
      // The lifetime in the answer is counted from its arrival, not from the start of the request.
      const auto now = Clock::now();
      auto response = parse_object(answer.body);
      Credentials credentials;
      if (!take_grant(answer, response, now, credentials))
        throw AuthorizationError("Token request failed: " + provider_text(answer));
      // Compared as sets, so "b a" matches "a b" and repeats do not matter. An answer without
      // "scope" passes, which in OAuth means that the scopes were granted as asked.
      if (auto granted = response.find("scope"); granted != response.end() &&
                                                 granted->is_string() && !scope_relaxation) {
        auto got = split_blanks(*granted);
        if (std::set(got.begin(), got.end()) != std::set(scopes_.begin(), scopes_.end()))
          throw AuthorizationError("Scope has changed from \"" + join(scopes_, " ") +
                                   "\" to \"" + join(got, " ") + "\".");
      }
      // The scopes asked for are kept, not those in the answer; a later refresh() sends them
      // again.
      credentials.scopes = scopes_;
      credentials.token_uri = token_uri_;
      credentials.client_id = client_id_;
      credentials.client_secret = client_secret_;
      answer_page(browser, 200, "OK", "Authorization complete",
                  "Mailvane is now authorized. You may close this window.");
      return credentials;
    } catch (const AuthorizationError& e) {
      answer_page(browser, 200, "OK", "Authorization failed", e.what());
      throw;
    }
  }
}

// Renews the access token in place. On any failure it throws RefreshError and `credentials` keeps
// its old values, as take_grant changes them only for a real grant. Without a refresh token it
// fails before any request is made.
void refresh(Credentials& credentials, std::stop_token stop) {
  if (!credentials.refresh_token) throw RefreshError("No refresh token");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *credentials.refresh_token},
      {"client_id", credentials.client_id},
      {"client_secret", credentials.client_secret},
  };
  // Left out when no scopes are known; the provider then keeps to those of the original grant.
  if (!credentials.scopes.empty()) fields.emplace_back("scope", join(credentials.scopes, " "));
  HttpAnswer answer;
  try {
    answer = post_form(credentials.token_uri, fields, stop);
  } catch (const TransferError& e) {
    throw RefreshError(e.what());
  }
  const auto now = Clock::now();
  auto response = parse_object(answer.body);
  if (!take_grant(answer, response, now, credentials)) throw RefreshError(provider_text(answer));
}

}  // namespace vaneproxy::oauth
