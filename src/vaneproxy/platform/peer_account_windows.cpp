// Who holds the other end of a loopback connection, on Windows: the TCP table names the process
// that holds each socket, and that process's token names its user.
#include "vaneproxy/platform/peer_account.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vaneproxy {
namespace {

// The table changes between the call that sizes it and the call that fills it; a machine that
// opens connections faster than this many tries can fill it is not one to wait for.
constexpr int TABLE_TRIES = 8;
// Room for the connections opened between two of those calls.
constexpr DWORD TABLE_SLACK_ROWS = 32;

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

struct HandleClose {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// A socket that its holder has closed (closing, waiting out its time) has no holder who could
// still be served; such rows also name process 0, or a process that may have ended and whose
// number may have been given to another since.
bool held(DWORD state) {
  switch (state) {
    case MIB_TCP_STATE_CLOSED:
    case MIB_TCP_STATE_FIN_WAIT1:
    case MIB_TCP_STATE_FIN_WAIT2:
    case MIB_TCP_STATE_CLOSING:
    case MIB_TCP_STATE_TIME_WAIT:
    case MIB_TCP_STATE_DELETE_TCB:
      return false;
    default:
      return true;
  }
}

std::uint16_t port_of(DWORD field) {
  return ntohs(static_cast<u_short>(field));
}

template <class Table, class Row, class Match>
std::optional<std::uint32_t> owner_in(std::string_view table, Match matches) {
  DWORD entries = 0;
  if (table.size() < offsetof(Table, table)) throw std::runtime_error("TCP table: cut short");
  std::memcpy(&entries, table.data(), sizeof entries);
  if ((table.size() - offsetof(Table, table)) / sizeof(Row) < entries) throw std::runtime_error("TCP table: cut short");
  for (DWORD i = 0; i < entries; ++i) {
    Row row;
    std::memcpy(&row, table.data() + offsetof(Table, table) + i * sizeof(Row), sizeof row);
    if (matches(row) && held(row.dwState)) return row.dwOwningPid;
  }
  return std::nullopt;
}

// The endpoint of an IPv4 peer that an IPv6 socket sees as ::ffff:a.b.c.d, as the IPv4 table
// lists it.
asio::ip::tcp::endpoint unmapped(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  return endpoint;
}

// The whole TCP table of one address family with the process of each socket.
std::string tcp_table(ULONG family) {
  DWORD size = 0;
  std::vector<DWORD> buffer;  // DWORDs: the table's rows are read in place by the system
  for (int attempt = 0; attempt < TABLE_TRIES; ++attempt) {
    const DWORD result =
        ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR && !buffer.empty())
      return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size() * sizeof(DWORD));
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR)
      throw std::system_error(static_cast<int>(result), std::system_category(), "TCP table");
    const DWORD row_size = family == AF_INET ? sizeof(MIB_TCPROW_OWNER_PID) : sizeof(MIB_TCP6ROW_OWNER_PID);
    buffer.assign((size + TABLE_SLACK_ROWS * row_size) / sizeof(DWORD) + 1, 0);
    size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  }
  throw std::runtime_error("TCP table: it kept growing while it was read");
}

// The user of the token of `process` (`whose` names it in errors).
Account token_user(HANDLE process, const std::string& whose) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) throw_last_error("Cannot open the token of " + whose);
  const Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) throw_last_error("Cannot read the user of " + whose);
  std::vector<DWORD> user(size / sizeof(DWORD) + 1);  // TOKEN_USER holds a pointer: aligned
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), static_cast<DWORD>(user.size() * sizeof(DWORD)),
                             &size))
    throw_last_error("Cannot read the user of " + whose);
  return Account(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

// The user of process `pid`. A process that this account may not look at (another user's,
// a service's) is never taken for one of its own: the error goes up, and the connection is
// refused.
Account account_of_process(DWORD pid) {
  const std::string whose = "process " + std::to_string(pid) + ", which holds the connection";
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) throw_last_error("Cannot open " + whose);
  return token_user(process.get(), whose);
}

}  // namespace

Account::Account(const void* sid) {
  PSID id = const_cast<PSID>(sid);
  if (!sid || !::IsValidSid(id)) throw std::invalid_argument("Not a security identifier");
  sid_.assign(static_cast<const char*>(sid), ::GetLengthSid(id));
}

std::string Account::text() const {
  if (sid_.empty()) return "(none)";
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(const_cast<char*>(sid_.data()), &text)) return "(unreadable)";
  std::string copy(text);
  ::LocalFree(text);
  return copy;
}

bool operator==(const Account& a, const Account& b) {
  return !a.sid_.empty() && !b.sid_.empty() &&
         ::EqualSid(const_cast<char*>(a.sid_.data()), const_cast<char*>(b.sid_.data()));
}

std::string account_text(const Account& account) {
  return account.text();
}

std::optional<std::uint32_t> tcp_table_owner(std::string_view table, const asio::ip::tcp::endpoint& owner_side,
                                             const asio::ip::tcp::endpoint& other_side) {
  const std::uint16_t own_port = owner_side.port(), other_port = other_side.port();
  if (owner_side.address().is_v4() != other_side.address().is_v4())
    throw std::invalid_argument("TCP table: endpoints of two address families");
  if (owner_side.address().is_v4()) {
    const auto own_address = owner_side.address().to_v4().to_bytes();
    const auto other_address = other_side.address().to_v4().to_bytes();
    // The table gives addresses and ports in network order, as the bytes of the address read.
    return owner_in<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(table, [&](const MIB_TCPROW_OWNER_PID& row) {
      return port_of(row.dwLocalPort) == own_port && port_of(row.dwRemotePort) == other_port &&
             std::memcmp(&row.dwLocalAddr, own_address.data(), own_address.size()) == 0 &&
             std::memcmp(&row.dwRemoteAddr, other_address.data(), other_address.size()) == 0;
    });
  }
  const auto own_address = owner_side.address().to_v6().to_bytes();
  const auto other_address = other_side.address().to_v6().to_bytes();
  return owner_in<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(table, [&](const MIB_TCP6ROW_OWNER_PID& row) {
    return port_of(row.dwLocalPort) == own_port && port_of(row.dwRemotePort) == other_port &&
           std::memcmp(row.ucLocalAddr, own_address.data(), own_address.size()) == 0 &&
           std::memcmp(row.ucRemoteAddr, other_address.data(), other_address.size()) == 0;
  });
}

Account own_account() {
  // A process's user never changes: the token is asked once.
  static const Account own = token_user(::GetCurrentProcess(), "this process");
  return own;
}

PeerAccount peer_account(const asio::ip::tcp::socket& local) {
  // The mail client's socket has our peer as its own address and our address as its peer.
  std::error_code gone;
  const auto client_side = unmapped(local.remote_endpoint(gone));
  // A client that reset the connection has left no peer to ask about.
  if (gone) return {PeerAccount::Holder::nobody};
  const auto our_side = unmapped(local.local_endpoint());
  const std::string table = tcp_table(client_side.address().is_v4() ? AF_INET : AF_INET6);
  const auto pid = tcp_table_owner(table, client_side, our_side);
  if (!pid) return {PeerAccount::Holder::nobody};
  // Windows names a process for every open connection; Wine names none.
  if (*pid == 0) throw std::runtime_error("The system names no process that holds the connection");
  return {PeerAccount::Holder::account, account_of_process(*pid)};
}

// Only an account that the platform has named passes: Windows always tells.
bool is_own_account(const PeerAccount& peer) {
  return peer.holder == PeerAccount::Holder::account && peer.account == own_account();
}

}  // namespace vaneproxy
