#include "vaneproxy/session/smtp_login.hpp"

#include <stdexcept>
#include <vector>

#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/smtp_text.hpp"
#include "vaneproxy/session/smtp_session.hpp"

namespace vaneproxy {
namespace {

using asio::awaitable;
using namespace smtp;

// RFC 4954: "334" SP [base64]; a client may wait for the space.
constexpr std::string_view PLAIN_PROMPT = "334 \r\n";
constexpr std::string_view USERNAME_PROMPT = "334 VXNlcm5hbWU6\r\n";
constexpr std::string_view PASSWORD_PROMPT = "334 UGFzc3dvcmQ6\r\n";
constexpr std::string_view STARTTLS = "STARTTLS\r\n";
// RFC 3207: the answers to the client's STARTTLS.
constexpr std::string_view TLS_GO_AHEAD = "220 2.0.0 Ready to start TLS\r\n";
constexpr std::string_view TLS_NOT_AVAILABLE = "454 4.7.0 TLS not available\r\n";
constexpr std::string_view OK = "250 2.0.0 OK\r\n";
// Anything else before the login (RFC 4954).
constexpr std::string_view AUTHENTICATION_REQUIRED = "530 5.7.0 Authentication required\r\n";
constexpr std::string_view UNKNOWN_MECHANISM = "504 5.5.4 Unrecognized authentication type\r\n";
// Commands answered before the login, after which the connection ends: a client that sends
// nothing else is not going to log in.
constexpr int MAX_COMMANDS_BEFORE_LOGIN = 20;
constexpr std::string_view TOO_MANY_COMMANDS = "421 4.7.0 Too many commands without a login\r\n";

class Login : SmtpSession {
 public:
  Login(Connection& local, Connection& remote, bool verbose, std::shared_ptr<const Params> parameters,
        std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens)
      : SmtpSession(local, remote, verbose, std::move(parameters)), client_tls_(std::move(client_tls)),
        tokens_(tokens) {
    begin_login(params_->time_limits);
  }

  // The steps in order; nothing when one of them ended the exchange.
  awaitable<std::optional<SmtpLogin>> run(std::shared_ptr<asio::ssl::context> start_tls_ctx) {
    if (!co_await greet(std::move(start_tls_ctx))) co_return std::nullopt;
    std::optional<ClientLogin> login = co_await read_client_login();
    if (!login) co_return std::nullopt;
    if (!co_await log_in(std::move(*login))) co_return std::nullopt;
    co_return std::move(logged_in_);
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
    co_await write_client(greeting);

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
    const std::string host = ehlo_host_name(ehlo_reply.front());
    helo_reply_ = "250 " + (host.empty() ? std::string("OK") : host) + "\r\n";
    // HELO and the like: the client waits for one line before it goes on.
    if (!client_ehlo) co_await reply_client(helo_reply_);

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
    provider_ehlo_ = std::move(ehlo_reply);
    if (client_ehlo) co_await reply_client(offered());
    co_return true;
  }

  // The client's commands up to its login, or MAIL. Nothing when the client quit. What the
  // proxy does not take is answered (RFC 5321, 3207, 4954) and the dialogue goes on, so that a
  // client that tries STARTTLS or another mechanism first goes on with what is offered.
  awaitable<std::optional<ClientLogin>> read_client_login() {
    for (int answered = 0;; ++answered) {
      if (answered == MAX_COMMANDS_BEFORE_LOGIN) {
        co_await reply_client(TOO_MANY_COMMANDS);
        co_return std::nullopt;
      }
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
        // The initial response, when there is one, is the user name (RFC 4954): only the
        // password is asked for then.
        if (!auth->initial_response) {
          co_await reply_client(USERNAME_PROMPT);
          auth->initial_response = co_await read_client();
        }
        login.user = base64_decode(*auth->initial_response);
        co_await reply_client(PASSWORD_PROMPT);
        co_await read_client(Secret::whole_line);  // the password: never used
      } else if (auth) {
        co_await reply_client(UNKNOWN_MECHANISM);
        continue;
      } else if (key == "starttls") {
        if (!tls_offered()) {
          co_await reply_client(TLS_NOT_AVAILABLE);
          continue;
        }
        co_await reply_client(TLS_GO_AHEAD);
        co_await start_client_tls(client_tls_);
        // Over TLS the client greets again (RFC 3207) and gets what is offered now.
        continue;
      } else if (key.starts_with("ehlo ") || key.starts_with("helo ")) {
        if (key.starts_with("ehlo "))
          co_await reply_client(offered());
        else
          co_await reply_client(helo_reply_);
        continue;
      } else if (key == "noop" || key == "rset") {
        co_await reply_client(OK);
        continue;
      } else {
        co_await reply_client(AUTHENTICATION_REQUIRED);
        continue;
      }
      if (login.user) log("User:", *login.user);
      co_return login;
    }
  }

  // The proxy's own XOAUTH2 login at the provider, then the client's first answer: the
  // provider's "235", or its reply to the client's MAIL. False when either was a refusal.
  awaitable<bool> log_in(ClientLogin login) {
    // The configured account wins over whatever the client said.
    if (params_->email && !params_->email->empty()) login.user = params_->email;
    if (!login.user) throw std::runtime_error("No user name for the login");
    logged_in_.user = std::move(*login.user);
    const std::string& user = logged_in_.user;
    require_utf8(user, "User name");
    if (!is_login_address(user)) {
      co_await refuse(AUTH_FAILED);
      co_return false;
    }
    // A token that the provider refuses (taken back, or its password changed) is refreshed once
    // and tried again.
    std::string token = co_await token_for(tokens_, params_, user, TokenRequest::login);
    std::string result = co_await authenticate(user, token);
    if (result.starts_with("5")) {
      std::optional<std::string> renewed = co_await token_after_refusal(tokens_, params_, user, token);
      if (renewed) result = co_await authenticate(user, *renewed);
    }
    if (!result.starts_with("235")) {
      co_await refuse(AUTH_FAILED);
      co_return false;
    }
    end_login(params_->time_limits);
    if (!login.mail_first) {
      co_await write_client(result);
      co_return true;
    }
    // The client began with MAIL: its first answer is the provider's answer to that line.
    if (guard_step(*login.mail_first) == GuardStep::bare_cr) {
      co_await refuse(BARE_CR_REFUSED);
      co_return false;
    }
    const MailCommand mail = mail_command(*login.mail_first, rewrite_to(*settings(), user));
    if (mail.env_from) logged_in_.env_from = *mail.env_from;
    co_await send_provider(mail.line);
    std::vector<std::string> reply = co_await read_reply(true);
    co_return co_await accepted(std::move(reply));
  }

  // The XOAUTH2 login with `token`: the provider's reply, its last line when it has several.
  awaitable<std::string> authenticate(const std::string& user, const std::string& token) {
    const std::string auth = xoauth2_command(user, token);
    co_await send_provider(auth);
    std::string result = co_await read_provider();
    if (result.starts_with("334")) {
      // The provider's error challenge: an empty response ends the SASL exchange.
      co_await send_provider("\r\n");
      std::vector<std::string> reply = co_await read_reply(false);
      result = reply.empty() ? std::string() : reply.back();
    }
    co_return result;
  }

  // TLS toward the client is offered until the client has taken it.
  bool tls_offered() const { return client_tls_ && !local_.secure(); }
  // The answer to the client's EHLO.
  std::vector<std::string> offered() const { return client_ehlo_reply(provider_ehlo_, tls_offered()); }

  const std::shared_ptr<asio::ssl::context> client_tls_;  // null: no TLS toward the client
  TokenCache& tokens_;
  SmtpLogin logged_in_;
  // The provider's reply to the proxy's EHLO, and the answer to the client's HELO, for a
  // client that greets again.
  std::vector<std::string> provider_ehlo_;
  std::string helo_reply_;
};

}  // namespace

asio::awaitable<std::optional<SmtpLogin>> smtp_login(Connection& local, Connection& remote,
                                                      std::shared_ptr<asio::ssl::context> start_tls_ctx,
                                                      std::shared_ptr<asio::ssl::context> client_tls,
                                                      bool verbose, std::shared_ptr<const Params> parameters,
                                                      TokenCache& tokens) {
  Login login(local, remote, verbose, std::move(parameters), std::move(client_tls), tokens);
  auto steps = login.run(std::move(start_tls_ctx));
  std::optional<SmtpLogin> result = co_await std::move(steps);
  co_return result;
}

}  // namespace vaneproxy
