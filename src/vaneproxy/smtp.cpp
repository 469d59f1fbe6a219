#include "smtp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base64.hpp"
#include "checks.hpp"
#include "held_message.hpp"
#include "output.hpp"
#include "params.hpp"
#include "parent.hpp"
#include "protocol.hpp"
#include "protolog.hpp"
#include "run.hpp"
#include "session.hpp"

namespace vaneproxy {
namespace {

using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view ABORTED = "451 Requested action aborted\r\n";
constexpr std::string_view AUTH_FAILED = "535 Authentication failed\r\n";
constexpr std::string_view MATCHED_BLOCK_LIST = "452 Matched block list\r\n";
constexpr std::string_view TOO_MANY_ADDRESSES = "452 Too many addresses in To and Cc fields\r\n";
constexpr std::string_view START_MAIL_INPUT = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
constexpr std::string_view PLAIN_PROMPT = "334\r\n";
constexpr std::string_view USERNAME_PROMPT = "334 VXNlcm5hbWU6\r\n";
constexpr std::string_view PASSWORD_PROMPT = "334 UGFzc3dvcmQ6\r\n";
constexpr std::string_view QUIT = "QUIT\r\n";
constexpr std::string_view STARTTLS = "STARTTLS\r\n";
// The proxy's EHLO reply offers the mechanisms that it answers itself, and none of the
// provider's lines for STARTTLS (the proxy does not speak it to the client), for AUTH (the
// provider's mechanisms are not the proxy's) or for extensions that the transaction guard does
// not handle (BDAT with CHUNKING and BINARYMIME, BURL).
constexpr std::string_view PROXY_AUTH_LINE = "AUTH PLAIN LOGIN\r\n";
constexpr std::array<std::string_view, 5> UNOFFERED = {"AUTH", "STARTTLS", "CHUNKING", "BINARYMIME",
                                                       "BURL"};
// "AUTH PLAIN " and "AUTH XOAUTH2 ": the credential starts right after them.
constexpr std::size_t PLAIN_RESPONSE_AT = 11;
constexpr std::size_t XOAUTH2_RESPONSE_AT = 13;

std::chrono::steady_clock::duration send_delay_wait = SEND_DELAY_WAIT;
std::chrono::steady_clock::duration stopped_exchange_limit = STOPPED_EXCHANGE_LIMIT;

// Every line of a provider reply, the final one last.
using Reply = std::optional<std::vector<std::string>>;

bool is_final_reply_line(std::string_view line) { return line.size() >= 4 && line[3] == ' '; }

std::shared_ptr<const ParentSettings> current_settings(const Params& parameters) {
  static const auto defaults = std::make_shared<const ParentSettings>();
  return parameters.parent ? parameters.parent->settings() : defaults;
}

// One SMTP exchange: the two connections and what the login hands on to the guard.
class SmtpExchange : Session {
 public:
  SmtpExchange(Connection& local, Connection& remote, bool verbose,
               std::shared_ptr<const Params> parameters)
      : Session(local, remote, verbose), params_(std::move(parameters)) {
    begin_login(params_->time_limits);
  }

  awaitable<int> run(std::shared_ptr<asio::ssl::context> start_tls_ctx) {
    // Greeting.
    Line greeting = co_await read_provider();
    if (!greeting) co_return 1;
    co_await local_.write(*greeting);

    // First command: the provider always hears the proxy's own EHLO, never the client's.
    Line first = co_await read_client();
    if (!first) co_return 1;
    std::string key = command_key(*first);
    if (key == "quit") co_return co_await pass_quit(*first);
    const bool client_ehlo = key.starts_with("ehlo ");
    const std::string ehlo = "EHLO [" + params_->ip_addr.value_or("") + "]\r\n";
    co_await send_provider(ehlo);
    Reply ehlo_reply = co_await read_reply(false);
    if (!ehlo_reply) co_return 1;
    if (!client_ehlo) {
      // HELO and the like: the client waits for one line before it goes on.
      const std::string host = ehlo_host_name(ehlo_reply->front());
      const std::string helo_reply = "250 " + (host.empty() ? std::string("OK") : host) + "\r\n";
      co_await reply_client(helo_reply);
    }

    if (start_tls_ctx) {
      co_await send_provider(STARTTLS);
      Line go_ahead = co_await read_provider();
      if (!go_ahead) co_return 1;
      co_await remote_.start_tls(start_tls_ctx, params_->remote_smtp_host);
      // Over TLS the provider is greeted again (RFC 3207): what it offers now is what it
      // honours, and that reply is the one an EHLO client gets.
      if (client_ehlo || params_->mode == MS_MODE) {
        co_await send_provider(ehlo);
        ehlo_reply = co_await read_reply(false);
        if (!ehlo_reply) co_return 1;
      }
    }
    // The client is offered what the proxy does, not what the provider does.
    if (client_ehlo) co_await reply_client(client_ehlo_reply(*ehlo_reply));

    // Second command: the client's login only yields the user name.
    Line second = co_await read_client();
    if (!second) co_return 1;
    key = command_key(*second);
    std::optional<std::string> user;
    std::string mail_from_buff;
    if (key == "quit") {
      co_return co_await pass_quit(*second);
    } else if (key.starts_with("mail ")) {
      mail_from_buff = *second;
      if (auto address = address_after_colon(*second))
        user = env_from_ = *address;
      else
        user.emplace();
    } else if (key.starts_with("auth plain ")) {
      user = plain_auth_user(std::string_view(*second).substr(PLAIN_RESPONSE_AT));
    } else if (key.starts_with("auth plain")) {
      co_await reply_client(PLAIN_PROMPT);
      Line response = co_await read_client(0);
      if (!response) co_return 1;
      user = plain_auth_user(*response);
    } else if (key.starts_with("auth login")) {
      co_await reply_client(USERNAME_PROMPT);
      Line name = co_await read_client();
      if (!name) co_return 1;
      user = base64_decode(*name);
      co_await reply_client(PASSWORD_PROMPT);
      Line password = co_await read_client(0);
      if (!password) co_return 1;
    }
    if (user) log("User:", *user);

    // The configured account wins over whatever the client said.
    if (params_->email && !params_->email->empty()) user = params_->email;
    if (!user) throw std::runtime_error("No user name for the login");
    user_ = *user;

    require_utf8(user_, "User name");
    std::string token = co_await get_token_async(params_, user_);
    const std::string auth = "AUTH XOAUTH2 " + xoauth2_response(user_, token) + "\r\n";
    co_await send_provider(auth, XOAUTH2_RESPONSE_AT);
    Line result = co_await read_provider();
    if (!result) co_return 1;

    if (!result->starts_with("235")) {
      if (result->starts_with("334")) {
        // The provider's error challenge: an empty response ends the SASL exchange.
        co_await send_provider("\r\n");
        Reply refusal = co_await read_reply(false);
        if (!refusal) co_return 1;
      }
      co_await reply_client(AUTH_FAILED);
      co_return co_await failure_exit();
    }
    end_login();
    if (mail_from_buff.empty()) {
      co_await local_.write(*result);
    } else {
      // The client began with MAIL: its first answer is the provider's answer to that line.
      const std::string mail = outgoing_mail(mail_from_buff);
      co_await send_provider(mail);
      Reply reply = co_await read_reply(true);
      if (!reply) co_return 1;
      if (!reply->back().starts_with("250")) co_return co_await failure_exit();
    }
    co_return co_await guard();
  }

 private:
  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts
  awaitable<int> guard() {
    const auto settings = current_settings(*params_);
    const BlockList block_list = settings->block_list_parsed.value_or(BlockList{});
    SendDelayHandOver* const block_smtp = params_->parent ? params_->parent->block_smtp : nullptr;
    int rcpt_count = 0;

    for (;;) {
      Line line = co_await read_client();
      if (!line) co_return 1;
      const std::string key = command_key(*line);
      if (key == "data") break;
      const bool is_mail = key.starts_with("mail ");
      const bool is_rcpt = key.starts_with("rcpt ");
      if (is_mail && line->find(':') != std::string::npos) {
        if (current_settings(*params_)->change_env_from) {
          *line = outgoing_mail(*line);
          log("!>>", *line);
        } else {
          env_from_ = *address_after_colon(*line);
        }
      }
      if (is_rcpt) {
        ++rcpt_count;
        if (!block_list.empty() && is_blocked(address_after_colon(key).value_or(""), block_list)) {
          co_await reply_client(MATCHED_BLOCK_LIST);
          co_return co_await failure_exit();
        }
      }
      co_await remote_.write(*line);
      Reply reply = co_await read_reply(true);
      if (!reply) co_return 1;
      // Anything but MAIL and RCPT ends the connection once the client has its answer.
      if (!is_mail && !is_rcpt) co_return 1;
      if (!reply->back().starts_with("250")) co_return co_await failure_exit();
    }

    // The provider hears of DATA only once the whole message has passed the checks.
    co_await reply_client(START_MAIL_INPUT);
    HeldMessage message;
    for (bool ended = false; !ended;) {
      Line line = co_await read_client();
      if (!line) co_return 1;
      ended = message.add(std::move(*line));
    }

    const auto checks = current_settings(*params_);
    std::optional<std::string_view> refusal;
    if (checks->to_cc_max > 0 && to_cc_count(message.header(), checks->to_cc_exclude) > checks->to_cc_max) {
      refusal = TOO_MANY_ADDRESSES;
    } else if (checks->send_delay > 0 && block_smtp) {
      const bool cancelled = co_await cancelled_by_user(*block_smtp, rcpt_count, checks->send_delay);
      if (cancelled) refusal = ABORTED;
    }
    if (refusal) {
      co_await reply_client(*refusal);
      co_return co_await failure_exit();
    }

    if (current_settings(*params_)->remove_header) remove_agent_header(message.header());
    co_await send_provider("DATA\r\n");
    Reply go_ahead = co_await read_reply(false);
    if (!go_ahead) co_return 1;
    // A provider that did not say go ahead would read the message's lines as commands: a line
    // such as "RCPT TO:<...>" in the body must never become one. The client gets the refusal.
    if (!go_ahead->back().starts_with("354")) {
      co_await reply_client(*go_ahead);
      co_return co_await failure_exit();
    }
    if (verbose_) message.for_each_line([this](std::string_view line) { log("!>>", line); });
    const auto buffers = message.buffers();
    co_await remote_.write(buffers);
    Line answer = co_await read_provider();
    if (!answer) co_return 1;
    co_await local_.write(*answer);

    Line last = co_await read_client();
    if (!last) co_return 1;
    if (command_key(*last) == "quit") co_return co_await pass_quit(*last);
    // The connection carries one message: whatever else comes, the provider is told goodbye.
    co_return co_await failure_exit();
  }

  // Holds the message until the user's dialog ends, the wait runs out, or the proxy stops.
  // True when the user pressed Cancel.
  awaitable<bool> cancelled_by_user(SendDelayHandOver& block_smtp, int rcpt_count, int delay) {
    require_utf8(env_from_, "Envelope sender");
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, send_delay_wait);
    // Runs on the loop's thread; the timer may already be gone with its connection.
    auto release = [weak = std::weak_ptr(timer)] {
      if (auto waiting = weak.lock()) waiting->cancel();
    };
    auto confirmation = std::make_shared<Confirmation>(rcpt_count, env_from_, delay,
                                                       current_loop(), std::move(release));
    block_smtp.run(confirmation);
    co_await timer->async_wait(asio::experimental::as_tuple(use_awaitable));
    // A stop during the wait ends only the wait: the message still leaves unless cancelled.
    // Nothing can cancel the exchange after this, so a deadline closes both sides instead.
    // The state is read directly: a nested coroutine would already throw for the stop.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      stop_deadline_ = std::make_shared<asio::steady_timer>(executor, stopped_exchange_limit);
      // A deadline that fired may still be handled after the exchange and its connections
      // are gone: the timer then is gone too.
      stop_deadline_->async_wait([this, deadline = std::weak_ptr(stop_deadline_)](std::error_code ec) {
        if (ec || deadline.expired()) return;
        local_.close();
        remote_.close();
      });
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_return confirmation->cancelled();
  }

  // The MAIL line as the provider gets it: rewritten to the login user when asked.
  std::string outgoing_mail(const std::string& line) {
    if (!current_settings(*params_)->change_env_from || line.find(':') == std::string::npos) return line;
    env_from_ = user_;
    return rewrite_env_from(line, user_);
  }

  // Provider lines up to the final reply line, each passed to the client when `pass` is set.
  awaitable<Reply> read_reply(bool pass) {
    std::vector<std::string> lines;
    do {
      Line line = co_await read_provider();
      if (!line) co_return std::nullopt;
      if (pass) co_await local_.write(*line);
      lines.push_back(std::move(*line));
    } while (!is_final_reply_line(lines.back()));
    co_return lines;
  }

  using Session::reply_client;
  // A reply of several lines that the proxy made for the client: each line logged "<<!",
  // all of them written at once.
  awaitable<void> reply_client(const std::vector<std::string>& lines) {
    std::string reply;
    for (const std::string& line : lines) {
      log("<<!", line);
      reply += line;
    }
    co_await local_.write(reply);
  }

  awaitable<int> pass_quit(const std::string& quit) {
    co_await remote_.write(quit);
    Line bye = co_await read_provider();
    if (bye) co_await local_.write(*bye);
    co_return 1;
  }

  awaitable<int> failure_exit() {
    co_await send_provider(QUIT);
    Line bye = co_await read_provider();
    co_return 1;
  }

  std::string user_;      // the name used for the login
  std::string env_from_;  // the envelope sender so far
  // Set when a stop came during the send-delay wait; ends with the exchange.
  std::shared_ptr<asio::steady_timer> stop_deadline_;
};

}  // namespace

asio::awaitable<int> smtp_init(Connection& local, Connection& remote,
                               std::shared_ptr<asio::ssl::context> start_tls_ctx, bool verbose,
                               std::shared_ptr<const Params> parameters) {
  SmtpExchange exchange(local, remote, verbose, std::move(parameters));
  co_return co_await exchange.run(std::move(start_tls_ctx));
}

asio::awaitable<void> handle_smtp(Connection local) {
  if (!co_await admit_own_account(local, AUTH_FAILED)) {
    local.close();
    co_return;
  }
  std::optional<Connection> remote;
  std::exception_ptr failure;
  try {
    auto tls = provider_tls_context();
    const auto parameters = params_snapshot();
    const std::string host = parameters->remote_smtp_host;
    const int port = parameters->remote_smtp_port;
    const bool starttls = port == STARTTLS_PORT;
    if (args.verbose) print_line("Connect to " + host + ":" + std::to_string(port));
    std::shared_ptr<asio::ssl::context> implicit_tls, start_tls;
    (starttls ? start_tls : implicit_tls) = tls;
    Connection opened = co_await Connection::connect(host, port, implicit_tls);
    remote.emplace(std::move(opened));
    const bool verbose = args.verbose;
    const int result = co_await smtp_init(local, *remote, start_tls, verbose, parameters);
    static_cast<void>(result);  // SMTP always ends the connection here
  } catch (...) {
    failure = std::current_exception();
  }
  co_await report_failure(local, failure, ABORTED, true);
  if (remote) remote->close();
  local.close();
}

std::optional<std::string> address_after_colon(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto words = split_words(line.substr(colon + 1));
  if (words.empty()) throw std::invalid_argument("No address after the colon");
  std::string_view address = words.front();
  auto is_bracket = [](char c) { return c == '<' || c == '>'; };
  while (!address.empty() && is_bracket(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_bracket(address.back())) address.remove_suffix(1);
  return std::string(address);
}

std::string plain_auth_user(std::string_view response) {
  const std::string decoded = base64_decode(response);
  const auto nuls = std::count(decoded.begin(), decoded.end(), '\0');
  if (nuls != 2) return "";
  const std::size_t first = decoded.find('\0');
  return decoded.substr(first + 1, decoded.find('\0', first + 1) - first - 1);
}

std::string rewrite_env_from(std::string_view line, std::string_view user) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(colon + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  const std::size_t blank = rest.find(' ');
  std::string rewritten = "MAIL FROM:<" + std::string(user) + ">";
  if (blank == std::string_view::npos) return rewritten + "\r\n";
  return rewritten + " " + std::string(rest.substr(blank + 1));
}

std::string ehlo_host_name(std::string_view first_line) {
  const auto words = split_words(first_line.substr(std::min<std::size_t>(4, first_line.size())));
  return words.empty() ? std::string() : std::string(words.front());
}

std::vector<std::string> client_ehlo_reply(const std::vector<std::string>& provider_reply) {
  if (provider_reply.empty() || !provider_reply.back().starts_with("250")) return provider_reply;
  // The text of a line: what follows its code and the separator after it.
  auto text_of = [](std::string_view line) {
    const bool separated = line.size() >= 4 && (line[3] == '-' || line[3] == ' ');
    return line.substr(std::min<std::size_t>(separated ? 4 : 3, line.size()));
  };
  auto keyword_of = [](std::string_view text) {
    std::string keyword(text.substr(0, text.find_first_of(" \t=\r\n")));
    for (char& c : keyword)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return keyword;
  };
  std::vector<std::string_view> texts = {text_of(provider_reply.front()), PROXY_AUTH_LINE};
  for (std::size_t i = 1; i < provider_reply.size(); ++i) {
    const std::string_view text = text_of(provider_reply[i]);
    if (std::find(UNOFFERED.begin(), UNOFFERED.end(), keyword_of(text)) == UNOFFERED.end())
      texts.push_back(text);
  }
  std::vector<std::string> reply;
  for (std::size_t i = 0; i < texts.size(); ++i)
    reply.push_back((i + 1 < texts.size() ? "250-" : "250 ") + std::string(texts[i]));
  return reply;
}

void set_send_delay_wait_for_testing(std::chrono::steady_clock::duration wait) {
  send_delay_wait = wait;
}

void set_stopped_exchange_limit_for_testing(std::chrono::steady_clock::duration limit) {
  stopped_exchange_limit = limit;
}

}  // namespace vaneproxy
