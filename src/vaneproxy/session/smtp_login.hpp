// The first half of an SMTP exchange: the provider's greeting and EHLO reply passed on, the mail
// client's login answered by the proxy itself, and the proxy's own XOAUTH2 login at the provider.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

namespace vaneproxy {

// The provider port that is spoken to in plain text first and upgraded by STARTTLS.
inline constexpr int STARTTLS_PORT = 587;

// What the login hands to the transaction guard.
struct SmtpLogin {
  std::string user;      // the name the proxy logged in with
  std::string env_from;  // the envelope sender so far: set when the client began with MAIL
};

// Greets, takes the client's login and logs in at the provider. `start_tls_ctx` is set when the
// provider connection is still plain and must be upgraded; `client_tls`, when the client is
// offered STARTTLS. Nothing when the exchange has ended
// here (the client quit, or the provider refused the login or the client's first MAIL, which the
// client has been told); the login's time limits are then still those of the connections.
asio::awaitable<std::optional<SmtpLogin>> smtp_login(Connection& local, Connection& remote,
                                                      std::shared_ptr<asio::ssl::context> start_tls_ctx,
                                                      std::shared_ptr<asio::ssl::context> client_tls,
                                                      bool verbose, std::shared_ptr<const Params> parameters,
                                                      TokenCache& tokens);

}  // namespace vaneproxy
