#include "vaneproxy/session/run_context.hpp"

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"

namespace vaneproxy {

std::shared_ptr<asio::ssl::context> RunContext::provider_tls_context() {
  if (!tls_context_ || tls_ca_file_ != args.ca_file) {
    tls_context_ = make_client_context(args.ca_file);
    tls_ca_file_ = args.ca_file;
  }
  return tls_context_;
}

}  // namespace vaneproxy
