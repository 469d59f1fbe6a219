#include "vaneproxy/session/imap.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/imap_text.hpp"
#include "vaneproxy/proto/smtp_text.hpp"
#include "vaneproxy/session/relay.hpp"
#include "vaneproxy/session/session.hpp"

// Temporaries with destructors inside a co_await expression are miscompiled by g++ 12: the
// coroutines here keep such values in named locals.

namespace vaneproxy {
namespace {

// The generic failure reply, also for a client of another account.
constexpr std::string_view FAILED = "* BYE Failed\r\n";
constexpr std::string_view LITERAL_GO_AHEAD = "+ Ready for literal data\r\n";
constexpr std::string_view RESPONSE_PROMPT = "+ \r\n";
// A login takes a few short strings: anything longer before the login is no mail client's.
constexpr std::size_t COMMAND_LIMIT = LINE_LIMIT;
// Commands refused before the login, after which the connection ends: a client that sends
// nothing else is not going to log in.
constexpr int MAX_REFUSED_COMMANDS = 10;

// One login exchange, its steps in order.
class ImapLogin : Session {
 public:
  ImapLogin(Connection& local, Connection& remote, bool verbose, std::shared_ptr<const Params> parameters,
            std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens)
      : Session(local, remote, verbose), params_(std::move(parameters)), client_tls_(std::move(client_tls)),
        tokens_(tokens) {
    begin_login(params_->time_limits);
  }

  asio::awaitable<int> run() {
    // 1. Greeting: the provider's, with the proxy's capabilities in place of the provider's.
    const std::string greeting = co_await read_provider();
    if (greeting.starts_with("* BYE")) {
      co_await write_client(greeting);
      co_return 1;
    }
    if (!greeting.starts_with("* OK")) throw std::runtime_error("The IMAP server's greeting is no \"* OK\"");
    provider_capabilities_ = listed_capabilities(greeting);
    const std::string own_greeting = greeting_for_client(greeting, own_capabilities());
    co_await write_client(own_greeting);

    // 2. The client's commands up to a login that the provider accepts.
    for (int refused = 0; refused <= MAX_REFUSED_COMMANDS;) {
      const std::optional<ImapCommand> command = co_await read_command();
      if (!command) {
        ++refused;
        continue;
      }
      const std::string& tag = command->tag;
      const std::string& name = command->name;
      if (name == "CAPABILITY") {
        const std::string reply = "* CAPABILITY " + own_capabilities() + "\r\n" + tagged(tag, "OK Capability completed");
        co_await reply_client(reply);
      } else if (name == "NOOP") {
        const std::string reply = tagged(tag, "OK NOOP completed");
        co_await reply_client(reply);
      } else if (name == "ID") {
        const std::string reply = "* ID NIL\r\n" + tagged(tag, "OK ID completed");
        co_await reply_client(reply);
      } else if (name == "LOGOUT") {
        co_await log_out(*command);
        co_return 1;
      } else if (name == "STARTTLS" && tls_offered()) {
        const std::string reply = tagged(tag, "OK Begin TLS negotiation now");
        co_await reply_client(reply);
        co_await start_client_tls(client_tls_);
      } else {
        std::optional<std::string> user;
        if (name == "LOGIN") {
          user = co_await login_user(*command);
        } else if (name == "AUTHENTICATE") {
          user = co_await authenticate_user(*command);
        } else {
          const std::string reply = tagged(tag, "BAD Command unknown or not valid before the login");
          co_await reply_client(reply);
        }
        if (user) {
          const bool logged_in = co_await log_in(tag, *user);
          if (logged_in) co_return 0;
        }
        ++refused;
      }
    }
    co_return 1;
  }

 private:
  // What the proxy offers before the login; the provider's own capabilities reach the client
  // with the login's result.
  std::string own_capabilities() const {
    return std::string("IMAP4rev1 ") + (tls_offered() ? "STARTTLS " : "") + "AUTH=PLAIN SASL-IR LITERAL+ ID";
  }

  // TLS toward the client is offered until the client has taken it.
  bool tls_offered() const { return client_tls_ && !local_.secure(); }

  // One command with the literals it announces; none after a reply that refused it.
  asio::awaitable<std::optional<ImapCommand>> read_command() {
    std::string text = co_await read_client_unlogged();
    for (std::size_t line_begin = 0;;) {
      std::optional<LiteralAnnouncement> literal;
      std::optional<ImapSyntaxError> fault;
      try {
        literal = announced_literal(std::string_view(text).substr(line_begin));
      } catch (const ImapSyntaxError& e) {
        fault = e;
      }
      if (fault) co_return co_await refuse_syntax(text, *fault);
      if (!literal) break;
      if (literal->size > COMMAND_LIMIT - text.size())
        throw std::runtime_error("A mail client's IMAP command before the login is longer than 64 KiB");
      if (literal->synchronizing) co_await reply_client(LITERAL_GO_AHEAD);
      const std::string bytes = co_await read_client_bytes(literal->size);
      text += bytes;
      line_begin = text.size();
      const std::string line = co_await read_client_unlogged();
      text += line;
    }
    std::optional<ImapSyntaxError> fault;
    try {
      ImapCommand command = parse_imap_command(text);
      log(">>>", logged_imap_command(command, text));
      co_return command;
    } catch (const ImapSyntaxError& e) {
      fault = e;
    }
    co_return co_await refuse_syntax(text, *fault);
  }

  // A command that breaks the syntax; its arguments are not shown, as they may be a password.
  asio::awaitable<std::optional<ImapCommand>> refuse_syntax(const std::string& text, const ImapSyntaxError& e) {
    const std::size_t tag_end = text.find(' ');
    log(">>>", mask_from(text, tag_end == std::string::npos ? 0 : text.find(' ', tag_end + 1) + 1));
    const std::string reply = tagged(e.tag.empty() ? "*" : e.tag, std::string("BAD ") + e.what());
    co_await reply_client(reply);
    co_return std::nullopt;
  }

  // A refusal of the client's command `tag`; no user name.
  asio::awaitable<std::optional<std::string>> refuse(const std::string& tag, std::string_view text) {
    const std::string reply = tagged(tag, text);
    co_await reply_client(reply);
    co_return std::nullopt;
  }

  // LOGIN user password: the password is never used.
  asio::awaitable<std::optional<std::string>> login_user(const ImapCommand& command) {
    if (command.arguments.size() != 2)
      co_return co_await refuse(command.tag, "BAD LOGIN takes a user name and a password");
    co_return command.arguments[0];
  }

  // AUTHENTICATE PLAIN, its response given with the command (SASL-IR) or after the prompt.
  asio::awaitable<std::optional<std::string>> authenticate_user(const ImapCommand& command) {
    const std::string& tag = command.tag;
    if (command.arguments.empty() || command.arguments.size() > 2)
      co_return co_await refuse(tag, "BAD AUTHENTICATE takes a mechanism and at most an initial response");
    if (command_key(command.arguments[0]) != "plain")
      co_return co_await refuse(tag, "NO Unsupported authentication mechanism");
    std::string response;
    if (command.arguments.size() == 2) {
      response = command.arguments[1] == "=" ? std::string() : command.arguments[1];
    } else {
      co_await reply_client(RESPONSE_PROMPT);
      const std::string line = co_await read_client(Secret::whole_line);
      response = line.substr(0, line.find_last_not_of("\r\n") + 1);
      if (response == "*") co_return co_await refuse(tag, "BAD Authentication cancelled");
    }
    try {
      co_return plain_auth_user(response);
    } catch (const std::invalid_argument&) {
    }
    co_return co_await refuse(tag, "BAD Invalid Base64 in the response");
  }

  // LOGOUT: passed on, and the provider's replies passed back.
  asio::awaitable<void> log_out(const ImapCommand& command) {
    const std::string line = tagged(command.tag, "LOGOUT");
    co_await send_provider(line);
    for (;;) {
      const std::string line = co_await read_provider();
      co_await write_client(line);
      if (tagged_status(line, command.tag)) co_return;
    }
  }

  // The proxy's own login at the provider for the client's command `tag`: true when the provider
  // accepted it; otherwise the client has had the provider's refusal.
  asio::awaitable<bool> log_in(const std::string& tag, const std::string& client_user) {
    // Account.
    const std::string user = params_->email && !params_->email->empty() ? *params_->email : client_user;
    require_utf8(user, "User name");
    if (!is_login_address(user)) {
      const std::string reply = tagged(tag, "NO [AUTHENTICATIONFAILED] The user name is not a mail address");
      co_await reply_client(reply);
      co_return false;
    }

    // Token, XOAUTH2, result. A token that the provider refuses (taken back, or its password
    // changed) is refreshed once and tried again.
    std::string token = co_await token_for(tokens_, params_, user, TokenRequest::login);
    ProviderAnswer answer = co_await authenticate(tag, user, token);
    if (token_refused(answer)) {
      std::optional<std::string> renewed = co_await token_after_refusal(tokens_, params_, user, token);
      if (renewed) answer = co_await authenticate(tag, user, *renewed);
    }
    if (answer.status == "OK") end_login(params_->time_limits.imap_idle);
    co_await write_client(answer.reply);
    co_return answer.status == "OK";
  }

  // The provider's tagged answer to a login: its status, and the line for the client's tag.
  struct ProviderAnswer {
    std::string status;
    std::string reply;
  };

  // The XOAUTH2 login with `token`, with the response at once where the provider takes it so; the
  // provider's untagged lines on the way go to the client.
  asio::awaitable<ProviderAnswer> authenticate(const std::string& tag, const std::string& user,
                                               const std::string& token) {
    if (provider_capabilities_.empty()) co_await ask_capabilities();
    const std::string own_tag = next_tag();
    const std::string response = xoauth2_response(user, token) + "\r\n";
    bool response_sent = has_capability(provider_capabilities_, "SASL-IR");
    if (response_sent) {
      log("!>>", own_tag + " AUTHENTICATE XOAUTH2 " + std::string(MASK) + "\r\n");
      const std::string line = own_tag + " AUTHENTICATE XOAUTH2 " + response;
      co_await remote_.write(line);
    } else {
      const std::string line = own_tag + " AUTHENTICATE XOAUTH2\r\n";
      co_await send_provider(line);
    }
    for (;;) {
      const std::string line = co_await read_provider();
      if (line.starts_with("+")) {
        if (!response_sent) {
          co_await send_provider(response, Secret::whole_line);
          response_sent = true;
        } else {
          // A refused token's details; the empty answer lets the provider send its NO.
          co_await send_provider("\r\n");
        }
      } else if (const std::optional<std::string> status = tagged_status(line, own_tag)) {
        co_return ProviderAnswer{*status, retagged(line, own_tag, tag)};
      } else if (line.starts_with("* ")) {
        co_await write_client(line);  // the provider's capabilities after the login, say
      } else {
        throw std::runtime_error("The IMAP server answered the login with neither a continuation nor a response");
      }
    }
  }

  // A NO other than for the provider's own trouble (RFC 5530: UNAVAILABLE, SERVERBUG).
  static bool token_refused(const ProviderAnswer& answer) {
    return answer.status == "NO" && answer.reply.find("[UNAVAILABLE]") == std::string::npos &&
           answer.reply.find("[SERVERBUG]") == std::string::npos;
  }

  // The provider's capabilities, when its greeting did not list them.
  asio::awaitable<void> ask_capabilities() {
    const std::string own_tag = next_tag();
    const std::string command = tagged(own_tag, "CAPABILITY");
    co_await send_provider(command);
    for (;;) {
      const std::string line = co_await read_provider();
      std::vector<std::string> listed = listed_capabilities(line);
      if (!listed.empty()) provider_capabilities_ = std::move(listed);
      if (tagged_status(line, own_tag)) co_return;
    }
  }

  // A line tagged `tag`.
  static std::string tagged(std::string_view tag, std::string_view text) {
    return std::string(tag) + " " + std::string(text) + "\r\n";
  }

  // The tags of the proxy's own commands to the provider.
  std::string next_tag() { return "V" + std::to_string(++own_commands_); }

  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts
  const std::shared_ptr<asio::ssl::context> client_tls_;  // null: no TLS toward the client
  TokenCache& tokens_;
  std::vector<std::string> provider_capabilities_;
  int own_commands_ = 0;
};

}  // namespace

asio::awaitable<int> imap_init(Connection& local, Connection& remote, bool verbose,
                               std::shared_ptr<const Params> parameters,
                               std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens) {
  ImapLogin login(local, remote, verbose, std::move(parameters), std::move(client_tls), tokens);
  auto steps = login.run();
  int result = co_await until_stream_ends(std::move(steps));
  co_return result;
}

asio::awaitable<void> handle_imap(Connection local, RunContext& run) {
  return serve_connection(
      std::move(local), {.other_account = FAILED, .failure = FAILED, .log_failure = false},
      [&run](Connection& client, std::optional<Connection>& remote) {
        return relay_after_login(client, remote, run, &Params::remote_imap_host, &Params::remote_imap_port, imap_init);
      });
}

}  // namespace vaneproxy
