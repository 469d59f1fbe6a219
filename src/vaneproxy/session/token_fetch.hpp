// The access token for a connection's login, fetched without holding up the run.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "vaneproxy/config/params.hpp"

namespace vaneproxy {

// The access token for `user`, fetched off the event loop so that other connections, the
// listeners and a stop go on meanwhile. Cancelling the waiting task ends the fetch.
asio::awaitable<std::string> get_token_async(std::shared_ptr<const Params> parameters, std::string user);

}  // namespace vaneproxy
