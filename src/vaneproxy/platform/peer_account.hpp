// Which local account owns the other end of a loopback connection. The proxies log in at the
// provider as the user who runs them, so a connection from any other account of the machine
// must not get that far.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaneproxy {

#ifdef __linux__
// The kernel's socket-diagnostics request (netlink, as `ss` sends it) for the one TCP socket
// whose own address is `owner_side` and whose peer is `other_side`.
std::string socket_diag_request(const asio::ip::tcp::endpoint& owner_side,
                                const asio::ip::tcp::endpoint& other_side);

// The account number in the kernel's answer to socket_diag_request; nothing when no process
// holds the socket any more: the kernel knows no such socket, or knows it only as closed (a
// closed or time-wait socket has no inode, and the kernel gives account 0 for it, which must not
// pass for the superuser). Throws std::system_error for any other error the kernel reports and
// std::runtime_error for an answer that is cut short or of another kind.
std::optional<std::uint32_t> socket_diag_owner(std::string_view answer);
#endif

// The account this process runs as.
std::uint32_t own_account();

// Who holds the mail client's end of an accepted connection.
struct PeerAccount {
  enum class Holder {
    account,   // `account` holds it
    nobody,    // the client has closed it already (a port probe, a health check)
    untold,    // the platform cannot tell
  };
  Holder holder;
  std::uint32_t account = 0;
};

// Who holds the mail client's end of the accepted connection `local`. Throws std::runtime_error
// when the platform should tell but does not.
PeerAccount peer_account(const asio::ip::tcp::socket& local);

// Whether `peer` may use what this process serves on loopback (the proxies, the sign-in's
// redirect listener): the account that runs it, or anyone where the platform cannot tell.
bool is_own_account(const PeerAccount& peer);

}  // namespace vaneproxy
