/*
 * Accepts one connection per call, turning a shortage of descriptors into a pause and another
 * attempt.
 */
#include "vaneproxy/net/accept.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace vaneproxy {

bool out_of_descriptors(const std::error_code& error) {
  // Asio reports socket errors in a category of its own, which does not map them to std::errc.
  return error == asio::error::no_descriptors ||
         error == std::error_code(ENFILE, asio::error::get_system_category());
}

asio::awaitable<asio::ip::tcp::socket> accept_connection(
    asio::ip::tcp::acceptor& acceptor, const std::function<void(const std::error_code&)>& on_exhausted) {
  // Local to the call: the accept that ends an episode also ends the call, so a later shortage is
  // reported anew.
  bool exhausted = false;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return std::move(socket);
    if (!out_of_descriptors(error)) throw std::system_error(error);
    if (!exhausted && on_exhausted) on_exhausted(error);
    exhausted = true;
    // Without the pause the waiting client would make the accept fail again at once, and the loop
    // would spin.
    asio::steady_timer pause(acceptor.get_executor(), DESCRIPTOR_WAIT);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace vaneproxy
