#include "vaneproxy/session/smtp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/proto/checks.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/held_message.hpp"
#include "vaneproxy/session/session.hpp"
#include "vaneproxy/session/token_fetch.hpp"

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
constexpr std::string_view ALREADY_AUTHENTICATED = "503 5.5.1 Already authenticated\r\n";
constexpr std::string_view NOT_IMPLEMENTED = "502 5.5.1 Command not implemented\r\n";
constexpr std::string_view BARE_CR_REFUSED = "500 5.5.2 Line with a bare CR refused\r\n";
// A provider may end the data at a bare LF or CR LF before the dot, and take what follows for
// commands; no such line end ever leaves the proxy.
constexpr std::string_view BARE_LINE_END_REFUSED =
    "554 5.6.0 Message refused: a line ends in a bare CR or LF instead of CR LF\r\n";
constexpr std::string_view QUIT = "QUIT\r\n";
constexpr std::string_view STARTTLS = "STARTTLS\r\n";
// A provider's reply is a few hundred bytes; one that never ends must not take all memory.
constexpr std::size_t REPLY_LIMIT = 64 * 1024;

bool is_final_reply_line(std::string_view line) { return line.size() >= 4 && line[3] == ' '; }

std::shared_ptr<const ParentSettings> current_settings(const Params& parameters) {
  static const auto defaults = std::make_shared<const ParentSettings>();
  return parameters.parent ? parameters.parent->settings() : defaults;
}

// One SMTP exchange: the two connections and what each phase hands on to the next.
class SmtpExchange : Session {
 public:
  SmtpExchange(Connection& local, Connection& remote, bool verbose,
               std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop, GuardTimes times)
      : Session(local, remote, verbose), params_(std::move(parameters)), loop_(std::move(loop)), times_(times) {
    begin_login(params_->time_limits);
  }

  // The phases in order. A phase that returns false has ended the exchange; SMTP has no relay
  // phase, so the result is 1 whatever the ending.
  awaitable<int> run(std::shared_ptr<asio::ssl::context> start_tls_ctx) {
    if (!co_await greet(std::move(start_tls_ctx))) co_return 1;
    std::optional<ClientLogin> login = co_await read_client_login();
    if (!login) co_return 1;
    if (!co_await log_in(std::move(*login))) co_return 1;
    if (!co_await pass_commands()) co_return 1;
    HeldMessage message = co_await collect_message();
    if (!co_await confirm(message)) co_return 1;
    co_await deliver(message);
    co_return 1;
  }

 private:
  // What the client's login yields: the proxy answers it itself and takes only the user name.
  struct ClientLogin {
    std::optional<std::string> user;
    std::optional<std::string> mail_first;  // the client began with MAIL instead of a login
  };

  // The greeting and the client's first command. The provider always hears the proxy's own
  // EHLO, never the client's, and is upgraded by STARTTLS before the client hears its EHLO
  // reply. False when the client quit.
  awaitable<bool> greet(std::shared_ptr<asio::ssl::context> start_tls_ctx) {
    const std::string greeting = co_await read_provider();
    co_await local_.write(greeting);

    const std::string first = co_await read_client();
    const std::string key = command_key(first);
    if (key == "quit") {
      co_await pass_quit(first);
      co_return false;
    }
    const bool client_ehlo = key.starts_with("ehlo ");
    const std::string ehlo = "EHLO [" + params_->ip_addr.value_or("") + "]\r\n";
    co_await send_provider(ehlo);
    std::vector<std::string> ehlo_reply = co_await read_reply(false);
    if (!client_ehlo) {
      // HELO and the like: the client waits for one line before it goes on.
      const std::string host = ehlo_host_name(ehlo_reply.front());
      const std::string helo_reply = "250 " + (host.empty() ? std::string("OK") : host) + "\r\n";
      co_await reply_client(helo_reply);
    }

    if (start_tls_ctx) {
      co_await send_provider(STARTTLS);
      co_await read_provider();  // the go-ahead: neither examined nor passed on
      co_await remote_.start_tls(start_tls_ctx, params_->remote_smtp_host);
      // Over TLS the provider is greeted again (RFC 3207): what it offers now is what it
      // honours, and that reply is the one an EHLO client gets.
      if (client_ehlo || params_->mode == MS_MODE) {
        co_await send_provider(ehlo);
        ehlo_reply = co_await read_reply(false);
      }
    }
    // The client is offered what the proxy does, not what the provider does.
    if (client_ehlo) {
      const std::vector<std::string> offered = client_ehlo_reply(ehlo_reply);
      co_await reply_client(offered);
    }
    co_return true;
  }

  // The client's second command: its login, or MAIL. Nothing when the client quit.
  awaitable<std::optional<ClientLogin>> read_client_login() {
    const std::string line = co_await read_client();
    const std::string key = command_key(line);
    std::optional<AuthCommand> auth = auth_command(line);
    ClientLogin login;
    if (key == "quit") {
      co_await pass_quit(line);
      co_return std::nullopt;
    } else if (key.starts_with("mail ")) {
      login.mail_first = line;
      login.user = address_after_colon(line).value_or("");
    } else if (auth && auth->mechanism == "plain") {
      if (!auth->initial_response) {
        co_await reply_client(PLAIN_PROMPT);
        auth->initial_response = co_await read_client(Secret::whole_line);
      }
      login.user = plain_auth_user(*auth->initial_response);
    } else if (auth && auth->mechanism == "login") {
      // The initial response, when there is one, is the user name (RFC 4954): only the password
      // is asked for then.
      if (!auth->initial_response) {
        co_await reply_client(USERNAME_PROMPT);
        auth->initial_response = co_await read_client();
      }
      login.user = base64_decode(*auth->initial_response);
      co_await reply_client(PASSWORD_PROMPT);
      co_await read_client(Secret::whole_line);  // the password: never used
    }
    if (login.user) log("User:", *login.user);
    co_return login;
  }

  // The proxy's own XOAUTH2 login at the provider, then the client's first answer: the
  // provider's "235", or its reply to the client's MAIL. False when either was a refusal.
  awaitable<bool> log_in(ClientLogin login) {
    // The configured account wins over whatever the client said.
    if (params_->email && !params_->email->empty()) login.user = params_->email;
    if (!login.user) throw std::runtime_error("No user name for the login");
    user_ = std::move(*login.user);
    require_utf8(user_, "User name");
    const std::string token = co_await get_token_async(params_, user_);
    const std::string auth = xoauth2_command(user_, token);
    co_await send_provider(auth);
    const std::string result = co_await read_provider();
    if (!result.starts_with("235")) {
      if (result.starts_with("334")) {
        // The provider's error challenge: an empty response ends the SASL exchange.
        co_await send_provider("\r\n");
        co_await read_reply(false);
      }
      co_await refuse(AUTH_FAILED);
      co_return false;
    }
    end_login();
    if (!login.mail_first) {
      co_await local_.write(result);
      co_return true;
    }
    // The client began with MAIL: its first answer is the provider's answer to that line.
    if (guard_step(*login.mail_first) == GuardStep::bare_cr) {
      co_await refuse(BARE_CR_REFUSED);
      co_return false;
    }
    const auto settings = current_settings(*params_);
    const MailCommand mail = mail_command(*login.mail_first, rewrite_to(*settings));
    if (mail.env_from) env_from_ = *mail.env_from;
    co_await send_provider(mail.line);
    std::vector<std::string> reply = co_await read_reply(true);
    co_return co_await accepted(std::move(reply));
  }

  // The command loop: MAIL and RCPT go to the provider, a blocked recipient does not, and
  // nothing that the guard does not understand. True when the client sent DATA.
  awaitable<bool> pass_commands() {
    const auto settings = current_settings(*params_);
    const BlockList block_list = settings->block_list_parsed.value_or(BlockList{});
    for (;;) {
      std::string line = co_await read_client();
      switch (guard_step(line)) {
        case GuardStep::data:
          co_return true;
        case GuardStep::already_authenticated:
          co_await reply_client(ALREADY_AUTHENTICATED);
          continue;
        case GuardStep::not_implemented:
          co_await reply_client(NOT_IMPLEMENTED);
          continue;
        case GuardStep::bare_cr:
          co_await reply_client(BARE_CR_REFUSED);
          continue;
        case GuardStep::mail: {
          MailCommand mail = mail_command(line, rewrite_to(*settings));
          if (mail.env_from) env_from_ = std::move(*mail.env_from);
          if (mail.rewritten) log("!>>", mail.line);
          co_await remote_.write(mail.line);
          break;
        }
        case GuardStep::rcpt:
          ++rcpt_count_;
          if (!block_list.empty() && is_blocked(rcpt_address(line).value_or(""), block_list)) {
            co_await refuse(MATCHED_BLOCK_LIST);
            co_return false;
          }
          co_await remote_.write(line);
          break;
        case GuardStep::pass_and_end: {
          co_await remote_.write(line);
          co_await read_reply(true);
          co_return false;
        }
      }
      std::vector<std::string> reply = co_await read_reply(true);
      if (!co_await accepted(std::move(reply))) co_return false;
    }
  }

  // The message after DATA, all of it: the provider hears of DATA only once it has passed the
  // checks.
  awaitable<HeldMessage> collect_message() {
    co_await reply_client(START_MAIL_INPUT);
    HeldMessage message;
    for (bool ended = false; !ended;) {
      // All the lines that have come at once: a message of megabytes is tens of thousands of
      // lines, and a string of its own for each would cost more than the copy into the message.
      const std::string_view lines = co_await peek_client_lines();
      const auto added = message.add(lines);
      log_client_lines(lines.substr(0, added.taken));
      local_.consume(added.taken);
      ended = added.ended;
    }
    co_return message;
  }

  // The checks of the message and the user's go-ahead. False when the message was refused.
  awaitable<bool> confirm(HeldMessage& message) {
    const auto settings = current_settings(*params_);
    SendDelayHandOver* const block_smtp = params_->parent ? params_->parent->block_smtp : nullptr;
    std::optional<std::string> refusal;
    if (message.has_bare_line_end()) {
      refusal = BARE_LINE_END_REFUSED;
    } else if (settings->to_cc_max > 0) {
      try {
        if (to_cc_count(message.header(), settings->to_cc_exclude) > settings->to_cc_max)
          refusal = TOO_MANY_ADDRESSES;
      } catch (const UnreadableAddressField& e) {
        // Never counted as none: a field that cannot be read may hold any number of addresses.
        refusal = "554 5.6.0 Cannot read the addresses of the " + e.field() + " field\r\n";
      }
    }
    if (!refusal && settings->send_delay > 0 && block_smtp) {
      const bool cancelled = co_await cancelled_by_user(*block_smtp, settings->send_delay);
      if (cancelled) refusal = ABORTED;
    }
    if (!refusal) co_return true;
    co_await refuse(*refusal);
    co_return false;
  }

  // The message to the provider and its answer to the client; then the connection ends, for it
  // carries one message.
  awaitable<void> deliver(HeldMessage& message) {
    if (current_settings(*params_)->remove_header) remove_agent_header(message.header());
    co_await send_provider("DATA\r\n");
    const std::vector<std::string> go_ahead = co_await read_reply(false);
    // A provider that did not say go ahead would read the message's lines as commands: a line
    // such as "RCPT TO:<...>" in the body must never become one. The client gets the refusal.
    if (!go_ahead.back().starts_with("354")) {
      co_await reply_client(go_ahead);
      co_await failure_exit();
      co_return;
    }
    if (verbose_) message.for_each_line([this](std::string_view line) { log("!>>", line); });
    const auto buffers = message.buffers();
    co_await remote_.write(buffers);
    const std::string answer = co_await read_provider();
    co_await local_.write(answer);

    const std::string last = co_await read_client();
    if (command_key(last) == "quit") {
      co_await pass_quit(last);
    } else {
      // Whatever else comes, the provider is told goodbye.
      co_await failure_exit();
    }
  }

  // Holds the message until the user's dialog ends, the wait runs out, or the proxy stops.
  // True when the user pressed Cancel.
  awaitable<bool> cancelled_by_user(SendDelayHandOver& block_smtp, int delay) {
    require_utf8(env_from_, "Envelope sender");
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, times_.send_delay_wait);
    // Runs on the loop's thread; the timer may already be gone with its connection.
    auto release = [weak = std::weak_ptr(timer)] {
      if (auto waiting = weak.lock()) waiting->cancel();
    };
    auto confirmation = std::make_shared<Confirmation>(rcpt_count_, env_from_, delay, loop_, std::move(release));
    block_smtp.run(confirmation);
    co_await timer->async_wait(asio::experimental::as_tuple(use_awaitable));
    // A stop during the wait ends only the wait: the message still leaves unless cancelled.
    // Nothing can cancel the exchange after this, so a deadline closes both sides instead.
    // The state is read directly: a nested coroutine would already throw for the stop.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      stop_deadline_ = std::make_shared<asio::steady_timer>(executor, times_.stopped_exchange_limit);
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

  // The address that MAIL lines are rewritten to, when the settings ask for it.
  std::optional<std::string> rewrite_to(const ParentSettings& settings) const {
    return settings.change_env_from ? std::optional(user_) : std::nullopt;
  }

  // Provider lines up to the final reply line, each passed to the client when `pass` is set.
  awaitable<std::vector<std::string>> read_reply(bool pass) {
    std::vector<std::string> lines;
    std::size_t size = 0;
    do {
      std::string line = co_await read_provider();
      size += line.size();
      if (size > REPLY_LIMIT)
        throw std::runtime_error("The provider's reply is longer than " + std::to_string(REPLY_LIMIT) + " bytes");
      if (pass) co_await local_.write(line);
      lines.push_back(std::move(line));
    } while (!is_final_reply_line(lines.back()));
    co_return lines;
  }

  // Whether the provider took a MAIL or RCPT; after a refusal, which the client has already
  // received, the failure exit.
  awaitable<bool> accepted(std::vector<std::string> reply) {
    if (reply.back().starts_with("250")) co_return true;
    co_await failure_exit();
    co_return false;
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

  awaitable<void> pass_quit(const std::string& quit) {
    co_await remote_.write(quit);
    const std::string bye = co_await read_provider();
    co_await local_.write(bye);
  }

  // The proxy's refusal to the client, then the failure exit.
  awaitable<void> refuse(std::string_view refusal) {
    co_await reply_client(refusal);
    co_await failure_exit();
  }

  // The provider is told goodbye; its answer goes nowhere.
  awaitable<void> failure_exit() {
    co_await send_provider(QUIT);
    co_await read_provider();
  }

  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts
  const std::shared_ptr<LoopGate> loop_;
  const GuardTimes times_;
  std::string user_;      // the name used for the login
  std::string env_from_;  // the envelope sender so far
  int rcpt_count_ = 0;    // RCPT commands of the transaction
  // Set when a stop came during the send-delay wait; ends with the exchange.
  std::shared_ptr<asio::steady_timer> stop_deadline_;
};

}  // namespace

asio::awaitable<int> smtp_init(Connection& local, Connection& remote,
                               std::shared_ptr<asio::ssl::context> start_tls_ctx, bool verbose,
                               std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop,
                               GuardTimes times) {
  SmtpExchange exchange(local, remote, verbose, std::move(parameters), std::move(loop), times);
  auto steps = exchange.run(std::move(start_tls_ctx));
  int result = co_await until_stream_ends(std::move(steps));
  co_return result;
}

asio::awaitable<void> handle_smtp(Connection local, RunContext& run) {
  return handle_smtp_with(std::move(local), run, {});
}

namespace {

// The provider over implicit TLS, or STARTTLS on its submission port, then the guarded exchange;
// nothing is relayed unread.
asio::awaitable<void> smtp_exchange(Connection& local, std::optional<Connection>& remote, RunContext& run,
                                    GuardTimes times) {
  auto tls = run.provider_tls_context();
  const auto parameters = params_snapshot();
  const std::string host = parameters->remote_smtp_host;
  const int port = parameters->remote_smtp_port;
  const bool starttls = port == STARTTLS_PORT;
  if (args.verbose) print_line("Connect to " + host + ":" + std::to_string(port));
  std::shared_ptr<asio::ssl::context> implicit_tls, start_tls;
  (starttls ? start_tls : implicit_tls) = tls;
  remote.emplace(co_await Connection::connect(host, port, implicit_tls));
  co_await smtp_init(local, *remote, start_tls, args.verbose, parameters, run.gate(), times);
}

}  // namespace

asio::awaitable<void> handle_smtp_with(Connection local, RunContext& run, GuardTimes times) {
  return serve_connection(std::move(local), {.other_account = AUTH_FAILED, .failure = ABORTED},
                          [&run, times](Connection& client, std::optional<Connection>& remote) {
                            return smtp_exchange(client, remote, run, times);
                          });
}

}  // namespace vaneproxy
