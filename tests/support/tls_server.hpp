// A loopback TLS server with a certificate from the test CA, for tests and benchmarks that need
// a provider of their own making.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <functional>
#include <string>
#include <thread>

#include "test_ca.hpp"

class TlsServer {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  // Accepts `connections` connections one after the other on its own thread and hands each to
  // `serve`, which makes the server's side of the handshake itself (so that it can send bytes
  // in the clear first). What `serve` throws ends the server and is kept in `failure`.
  TlsServer(const TestCa::ServerCert& cert, int connections, std::function<void(Stream&)> serve);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }
  // Written by the server's thread: read it after the client's side has ended.
  std::string failure;

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};
