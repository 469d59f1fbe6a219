/*
 * Runs a blocking accept loop on one thread that passes each connection to a callback, until the
 * count is reached or an exception ends it.
 */
#include "tls_server.hpp"

TlsServer::TlsServer(const TestCa::ServerCert& cert, int connections, std::function<void(Stream&)> serve)
    : context_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  context_.use_certificate_chain_file(cert.cert.string());
  context_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
  thread_ = std::thread([this, connections, serve = std::move(serve)] {
    try {
      for (int i = 0; i < connections; ++i) {
        Stream stream(acceptor_.accept(), context_);
        serve(stream);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
}

TlsServer::~TlsServer() {
  std::error_code ignored;
  acceptor_.close(ignored);  // a server still waiting for a connection gives up
  // The thread uses the members through this, so it must end before they go.
  thread_.join();
}
