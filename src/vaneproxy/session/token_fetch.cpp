#include "vaneproxy/session/token_fetch.hpp"

#include "vaneproxy/session/off_loop.hpp"

namespace vaneproxy {

asio::awaitable<std::string> get_token_async(std::shared_ptr<const Params> parameters, std::string user) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  auto fetch = [parameters, user](std::stop_token stop) { return parameters->get_token(user, false, stop); };
  co_return co_await call_off_loop(std::move(fetch));
}

}  // namespace vaneproxy
