// What the connections of one run share: the run hands it to every connection handler.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

namespace vaneproxy {

// 16 KiB: bench/relay_bench measured about twice the throughput of 2 KiB and no gain above.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 16384;

// How long after the last connection or login of a burst its memory goes back to the system:
// long enough that one message after another does not give its memory back and fault it in
// again each time.
inline constexpr std::chrono::seconds MEMORY_RETURN_DELAY{2};

// Lives as long as its run; used on the run's loop only.
class RunContext {
 public:
  // Held by a connection while it logs in at the provider (TLS handshake and login exchange).
  // A burst of logins leaves the buffers of its handshakes free in the heap, where the
  // allocator would keep them while the connections idle: a moment after the last login of a
  // burst has ended, that memory goes back to the system.
  class LoginInProgress {
   public:
    explicit LoginInProgress(RunContext& run) : run_(run) { ++run.logins_; }
    LoginInProgress(const LoginInProgress&) = delete;
    LoginInProgress& operator=(const LoginInProgress&) = delete;
    ~LoginInProgress();

   private:
    RunContext& run_;
  };

  RunContext(const asio::any_io_executor& loop, std::shared_ptr<LoopGate> gate, std::size_t relay_chunk_size,
             TokenCache& tokens)
      : gate_(std::move(gate)), relay_chunk_size_(relay_chunk_size), tokens_(tokens), memory_return_(loop) {}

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

  // A connection has ended: the memory it freed goes back to the system MEMORY_RETURN_DELAY
  // later, with that of the others that end meanwhile (the allocator would keep it).
  void connection_ended() { return_memory_soon(); }
  // The run is ending: memory is no longer returned by a timer, which the loop would wait for.
  void stop_memory_return();

 private:
  void return_memory_soon();

  std::shared_ptr<LoopGate> gate_;
  std::size_t relay_chunk_size_;
  TokenCache& tokens_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::optional<std::string> tls_ca_file_;  // what tls_context_ was made with
  std::shared_ptr<asio::ssl::context> client_tls_;
  std::optional<std::filesystem::path> client_tls_store_;  // what client_tls_ was tried with
  int logins_ = 0;  // connections that hold a LoginInProgress
  asio::steady_timer memory_return_;
  bool memory_return_due_ = false;
  bool memory_return_stopped_ = false;
};

}  // namespace vaneproxy
