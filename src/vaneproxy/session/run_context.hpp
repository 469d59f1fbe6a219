// What the connections of one run share: the run hands it to every connection handler.
#pragma once

#include <asio/ssl/context.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

namespace vaneproxy {

// 16 KiB: bench/relay_bench measured about twice the throughput of 2 KiB and no gain above.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 16384;

// Lives as long as its run; used on the run's loop only.
class RunContext {
 public:
  RunContext(std::shared_ptr<LoopGate> gate, std::size_t relay_chunk_size, TokenCache& tokens)
      : gate_(std::move(gate)), relay_chunk_size_(relay_chunk_size), tokens_(tokens) {}

  // The run's loop, for what other threads hand to a connection (the send-delay confirmation).
  const std::shared_ptr<LoopGate>& gate() const { return gate_; }
  // Bytes per read of the unlogged relay.
  std::size_t relay_chunk_size() const { return relay_chunk_size_; }
  // The program's token cache, which outlives the run.
  TokenCache& tokens() const { return tokens_; }

  // The TLS context for connections to the provider: made by the first connection of the run
  // that needs it and shared by the others, so a burst of clients does not wait for one trust
  // store load each. Made anew when `ca_file` of `args` has changed; a new run reads the trust
  // store and the CA file again.
  std::shared_ptr<asio::ssl::context> provider_tls_context();
  // The TLS context toward the mail clients (STLS, STARTTLS) with the per-user certificate of
  // `store_dir`, made by the first connection that offers TLS and shared by the others. Null
  // when the certificate can be neither read nor made: the clients are then offered no TLS, and
  // the cause is said once in the run.
  std::shared_ptr<asio::ssl::context> client_tls_context(const std::filesystem::path& store_dir);

 private:
  std::shared_ptr<LoopGate> gate_;
  std::size_t relay_chunk_size_;
  TokenCache& tokens_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::optional<std::string> tls_ca_file_;  // what tls_context_ was made with
  std::shared_ptr<asio::ssl::context> client_tls_;
  std::optional<std::filesystem::path> client_tls_store_;  // what client_tls_ was tried with
};

}  // namespace vaneproxy
