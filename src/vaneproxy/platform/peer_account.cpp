/*
 * Tells which user ID holds the far end of an accepted TCP connection, and whether that is the
 * user this process runs as. On Linux, peer_account turns the connection's two endpoints round,
 * has socket_diag_request pack them into a netlink message, sends it to the kernel and lets
 * socket_diag_owner read the answer. On other systems built from this code no lookup is made and
 * the holder is untold, which is_own_account lets pass. Nothing is cached: each call opens and
 * closes its own netlink socket.
 */
#include "vaneproxy/platform/peer_account.hpp"

#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vaneproxy {

#ifdef __linux__
namespace {

// Sent as raw bytes, so the order of the members is the message layout: the netlink header, then
// the query.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Both fields are in network order: htons turns the port, and to_bytes already gives the address
// that way. An IPv4 address fills the first of the four words only, so the caller must have zeroed
// the rest.
void put_endpoint(const asio::ip::tcp::endpoint& endpoint, __be16& port, __be32 (&address)[4]) {
  port = htons(endpoint.port());
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(address, bytes.data(), bytes.size());
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::memcpy(address, bytes.data(), bytes.size());
  }
}

// Closes the netlink socket on every path.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string socket_diag_request(const asio::ip::tcp::endpoint& owner_side,
                                const asio::ip::tcp::endpoint& other_side) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump: the kernel looks up the one socket with exactly these addresses and ports.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = owner_side.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  put_endpoint(owner_side, request.body.id.idiag_sport, request.body.id.idiag_src);
  put_endpoint(other_side, request.body.id.idiag_dport, request.body.id.idiag_dst);
  // The kernel's cookie for the socket is not known here; this value makes it match by addresses
  // and ports alone.
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

std::optional<std::uint32_t> socket_diag_owner(std::string_view answer) {
  nlmsghdr header;
  if (answer.size() < sizeof header) throw std::runtime_error("Socket diagnostics: answer cut short");
  // Copied out, as the bytes of a string_view need not be aligned for the struct.
  std::memcpy(&header, answer.data(), sizeof header);
  // The lower bound also keeps the subtraction below from wrapping: a length of 10 less the 16 of
  // the header would become a huge count.
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size())
    throw std::runtime_error("Socket diagnostics: answer cut short");
  const std::string_view body = answer.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error;
    if (body.size() < sizeof error) throw std::runtime_error("Socket diagnostics: answer cut short");
    std::memcpy(&error, body.data(), sizeof error);
    // The kernel reports errors as negated errno values, hence the minus here and the change of
    // sign below.
    if (error.error == -ENOENT) return std::nullopt;
    throw std::system_error(-error.error, std::generic_category(), "Socket diagnostics");
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
    throw std::runtime_error("Socket diagnostics: answer of type " + std::to_string(header.nlmsg_type));
  inet_diag_msg socket;
  if (body.size() < sizeof socket) throw std::runtime_error("Socket diagnostics: answer cut short");
  std::memcpy(&socket, body.data(), sizeof socket);
  if (socket.idiag_inode == 0) return std::nullopt;
  return socket.idiag_uid;
}

std::uint32_t own_account() {
  return ::geteuid();
}

PeerAccount peer_account(const asio::ip::tcp::socket& local) {
  // The mail client's socket has our peer as its own address and our address as its peer.
  std::error_code gone;
  const auto client_side = local.remote_endpoint(gone);
  // A client that reset the connection has left no peer to ask about.
  if (gone) return {PeerAccount::Holder::nobody};
  const std::string request = socket_diag_request(client_side, local.local_endpoint());
  Fd netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) throw_errno("Socket diagnostics");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    throw_errno("Socket diagnostics");
  // The kernel answers within sendto, so this read does not wait. One socket's record with its
  // attributes fits well within the buffer.
  char answer[8192];
  // A longer answer would be cut to the buffer; its nlmsg_len would then exceed `size`, and
  // socket_diag_owner throws.
  const ssize_t size = ::recv(netlink.fd, answer, sizeof answer, 0);
  if (size < 0) throw_errno("Socket diagnostics");
  const auto owner = socket_diag_owner(std::string_view(answer, static_cast<std::size_t>(size)));
  if (!owner) return {PeerAccount::Holder::nobody};
  return {PeerAccount::Holder::account, *owner};
}

#else

std::uint32_t own_account() {
  return 0;
}

PeerAccount peer_account(const asio::ip::tcp::socket&) {
  return {PeerAccount::Holder::untold};
}

#endif

std::string account_text(const Account& account) {
  return std::to_string(account);
}

// The holder is tested before the number: with `nobody` the account stays 0, which would otherwise
// equal own_account() in a process run by user 0.
bool is_own_account(const PeerAccount& peer) {
  return peer.holder == PeerAccount::Holder::untold ||
         (peer.holder == PeerAccount::Holder::account && peer.account == own_account());
}

}  // namespace vaneproxy
