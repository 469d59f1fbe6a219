// A connection's wait for the token cache: the event loop goes on with the other connections,
// the listeners and a stop while the cache's flight works on a thread of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "vaneproxy/oauth/token_cache.hpp"

namespace vaneproxy {

// The outcome of `flight`, awaited on the loop. Fails only when the awaiting task is cancelled,
// which withdraws the wait and leaves the flight running for its other waiters.
asio::awaitable<TokenOutcome> flight_outcome(std::shared_ptr<TokenFlight> flight);

}  // namespace vaneproxy
