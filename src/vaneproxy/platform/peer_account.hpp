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

#ifdef _WIN32
// The process that holds the TCP socket whose own address is `owner_side` and whose peer is
// `other_side`, in `table` as GetExtendedTcpTable gives it (TCP_TABLE_OWNER_PID_ALL, of the
// endpoints' address family), as the table names it (0 where it names none); nothing when no
// process holds it any more: the table has no such connection, or has it only as closed, closing
// from its own side or waiting out its time (such a socket is listed under process 0 or under a
// process that may have ended). Throws std::runtime_error for a table that is cut short.
std::optional<std::uint32_t> tcp_table_owner(std::string_view table, const asio::ip::tcp::endpoint& owner_side,
                                             const asio::ip::tcp::endpoint& other_side);

// A Windows account: the security identifier (SID) of a token's user, in its binary form. Two are
// equal exactly when EqualSid says so; a default-constructed one equals no account.
class Account {
 public:
  Account() = default;
  // A copy of `sid`; throws std::invalid_argument when it is not a valid security identifier.
  explicit Account(const void* sid);
  // The usual text form, "S-1-5-21-...".
  std::string text() const;
  // The binary form, for the security functions that take a SID; null for none.
  const void* sid() const { return sid_.empty() ? nullptr : sid_.data(); }
  friend bool operator==(const Account& a, const Account& b);

 private:
  std::string sid_;
};
#else
// A POSIX account: the user ID.
using Account = std::uint32_t;
#endif

// The account this process runs as.
Account own_account();

// `account` as a message names it: the user ID, or the SID's text form on Windows.
std::string account_text(const Account& account);

// Who holds the mail client's end of an accepted connection.
struct PeerAccount {
  enum class Holder {
    account,   // `account` holds it
    nobody,    // the client has closed it already (a port probe, a health check)
    untold,    // the platform cannot tell
  };
  Holder holder;
  Account account{};
};

// Who holds the mail client's end of the accepted connection `local`. Throws std::runtime_error
// when the platform should tell but does not; on Windows also when the process that holds it
// cannot be looked at (another account's, a service's), which is so refused too.
PeerAccount peer_account(const asio::ip::tcp::socket& local);

// Whether `peer` may use what this process serves on loopback (the proxies, the sign-in's
// redirect listener): the account that runs it, or anyone where the platform cannot tell.
// Windows always tells: there an untold holder does not pass.
bool is_own_account(const PeerAccount& peer);

}  // namespace vaneproxy
