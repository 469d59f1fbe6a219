// The fault-injecting relay of tests/peers/fault_relay.py between the proxy and the harness's
// Dovecot: the proxy takes it for the provider, and it breaks the step of the exchange that a
// test arms. The constructor starts it, the destructor ends it (also when a test failed).
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

#include "peers.hpp"

class FaultRelay {
 public:
  explicit FaultRelay(const Peers& peers);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int pop3s_port() const { return ports_.at("pop3s").get<int>(); }
  int smtps_port() const { return ports_.at("smtps").get<int>(); }
  // Its STARTTLS listener is on port 587 of this loopback address.
  std::string starttls_host() const { return ports_.at("starttls_host").get<std::string>(); }

  // The next connection of `proto` ("pop" or "smtp") gets `kind` at `step` (see the script).
  void arm(const std::string& proto, const std::string& step, const std::string& kind);
  // From now on each connection gets a fault with probability `rate`, drawn from `seed`.
  void randomize(unsigned seed, double rate);
  // The faults that fired since the last call, each [proto, step, kind].
  nlohmann::json fired();

 private:
  std::string command(const std::string& line);
  std::string read_line();
  void end();

  pid_t pid_ = -1;
  int to_relay_ = -1;
  int from_relay_ = -1;
  std::string buffer_;
  nlohmann::json ports_;
};
