/*
 * Builds the two shared TLS contexts on first use, remembering the path each belongs to, and
 * delays the return of freed heap memory. Ended connections and the last LoginInProgress to go
 * both reach return_memory_soon, which arms a single timer. stop_memory_return bars further arming
 * and cancels a pending wait.
 */
#include "vaneproxy/session/run_context.hpp"

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/platform/free_memory.hpp"

namespace vaneproxy {

std::shared_ptr<asio::ssl::context> RunContext::provider_tls_context() {
  if (!tls_context_ || tls_ca_file_ != args.ca_file) {
    tls_context_ = make_client_context(args.ca_file);
    // Recorded only after success: if make_client_context throws, the next call tries again.
    tls_ca_file_ = args.ca_file;
  }
  return tls_context_;
}

std::shared_ptr<asio::ssl::context> RunContext::client_tls_context(const std::filesystem::path& store_dir) {
  if (client_tls_store_ == store_dir) return client_tls_;
  // Recorded before the attempt, so after a failure later calls for this directory return null
  // without retrying.
  client_tls_store_ = store_dir;
  client_tls_.reset();
  try {
    client_tls_ = make_server_context(load_or_make_local_certificate(store_dir));
  } catch (const std::exception& e) {
    print_error_line(std::string("No TLS toward the mail clients: ") + e.what());
  }
  return client_tls_;
}

RunContext::LoginInProgress::~LoginInProgress() {
  if (--run_.logins_ == 0) run_.return_memory_soon();
}

void RunContext::return_memory_soon() {
  // One return for a whole burst, and at most one per delay: each walks the heap.
  if (memory_return_due_ || memory_return_stopped_) return;
  memory_return_due_ = true;
  memory_return_.expires_after(MEMORY_RETURN_DELAY);
  memory_return_.async_wait([this](const std::error_code& error) {
    memory_return_due_ = false;
    if (!error) return_free_memory();
  });
}

void RunContext::stop_memory_return() {
  memory_return_stopped_ = true;
  memory_return_.cancel();
}

}  // namespace vaneproxy
