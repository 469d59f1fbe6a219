// Two tasks side by side, as one.
#pragma once

#include <asio/awaitable.hpp>

namespace vaneproxy {

// Runs `first` and `second` side by side until both have ended. As soon as one of them fails,
// the other is cancelled, and the failure of the one that failed first is thrown.
asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second);

}  // namespace vaneproxy
