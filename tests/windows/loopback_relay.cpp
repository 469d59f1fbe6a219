// A test-only route into the proxy under Wine; never built into or shipped with the product.
//
//   loopback_relay.exe LISTEN_PORT TARGET_PORT
//
// The proxy admits only connections whose owning process runs under its own account. A Linux
// client's connection to a program under Wine has no Windows process behind it, so the proxy
// rightly refuses it. This relay is a Windows program run in the proxy's Wine prefix: it accepts
// on 127.0.0.1:LISTEN_PORT (0: any free port) and for each connection opens one to
// 127.0.0.1:TARGET_PORT and copies bytes both ways. The proxy then sees a Windows process of its
// own account as its peer, which is the same-account check at work, not switched off; the Linux
// test clients talk to the relay.
//
// Prints "listening on PORT" once the listener is up. Plain Winsock, a thread per direction.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Copies until `from` ends, then passes the end on so that the other side sees it too (a client's
// QUIT, the server's close) while the opposite direction may still be draining.
void copy(SOCKET from, SOCKET to) {
  char buffer[16384];
  for (;;) {
    const int n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (int sent = 0; sent < n;) {
      const int m = send(to, buffer + sent, n - sent, 0);
      if (m <= 0) {
        shutdown(from, SD_RECEIVE);
        return;
      }
      sent += m;
    }
  }
  shutdown(to, SD_SEND);
}

void relay(SOCKET client, unsigned short target_port) {
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in target = loopback(target_port);
  if (server == INVALID_SOCKET ||
      connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::fprintf(stderr, "cannot connect to port %u: error %d\n", target_port, WSAGetLastError());
    if (server != INVALID_SOCKET) closesocket(server);
    closesocket(client);
    return;
  }
  std::thread upstream(copy, client, server);
  copy(server, client);
  upstream.join();
  closesocket(server);
  closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: loopback_relay LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  const auto listen_port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto target_port = static_cast<unsigned short>(std::atoi(argv[2]));
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = loopback(listen_port);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "cannot listen on port %u: error %d\n", listen_port, WSAGetLastError());
    return 1;
  }
  std::printf("listening on %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  // Runs until it is ended: the test that started it ends it by its process id.
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      // A client that gave up before it was accepted; anything else ends the relay.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      std::fprintf(stderr, "accept failed: error %d\n", WSAGetLastError());
      return 1;
    }
    std::thread(relay, client, target_port).detach();
  }
}
