// What the SMTP login and the transaction guard share: the exchange's two connections, the
// parameters taken when it started, and the steps of SMTP that both take.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/session/session.hpp"

namespace vaneproxy::smtp {

inline constexpr std::string_view ABORTED = "451 Requested action aborted\r\n";
inline constexpr std::string_view AUTH_FAILED = "535 Authentication failed\r\n";
inline constexpr std::string_view BARE_CR_REFUSED = "500 5.5.2 Line with a bare CR refused\r\n";

// A provider's reply is a few hundred bytes; one that never ends must not take all memory.
inline constexpr std::size_t REPLY_LIMIT = 64 * 1024;

class SmtpSession : protected Session {
 protected:
  SmtpSession(Connection& local, Connection& remote, bool verbose, std::shared_ptr<const Params> parameters)
      : Session(local, remote, verbose), params_(std::move(parameters)) {}

  // The guard's settings as they are now (the defaults without a tray).
  std::shared_ptr<const ParentSettings> settings() const;

  // Provider lines up to the final reply line, each passed to the client when `pass` is set.
  // A reply longer than REPLY_LIMIT fails the connection.
  asio::awaitable<std::vector<std::string>> read_reply(bool pass);
  // Whether the provider took a MAIL or RCPT; after a refusal, which the client has already
  // received, the failure exit.
  asio::awaitable<bool> accepted(std::vector<std::string> reply);
  using Session::reply_client;
  // A reply of several lines that the proxy made for the client: each line logged "<<!", all of
  // them written at once.
  asio::awaitable<void> reply_client(const std::vector<std::string>& lines);
  // The client's QUIT to the provider, and the provider's goodbye to the client.
  asio::awaitable<void> pass_quit(const std::string& quit);
  // The proxy's refusal to the client, then the failure exit.
  asio::awaitable<void> refuse(std::string_view refusal);
  // The provider is told goodbye; its answer goes nowhere.
  asio::awaitable<void> failure_exit();

  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts
};

// The address that MAIL lines are rewritten to: the login's user, when the settings ask for it.
std::optional<std::string> rewrite_to(const ParentSettings& settings, const std::string& user);

}  // namespace vaneproxy::smtp
