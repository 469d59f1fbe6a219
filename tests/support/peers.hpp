// The provider's real peers for end-to-end tests: the OAuth server and, unless switched off, the
// mail servers (Dovecot) with their relay sink, all on loopback. A thin owner of one instance of
// tests/peers/harness.py: the constructor starts it, the destructor stops it, also when a test
// failed. The methods are safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct PeersOptions {
  int token_ttl = 3600;  // access-token lifetime in seconds
  bool mail = true;      // Dovecot (POP3S, IMAPS, submissions) and the sink
  bool starttls = false; // also submission with STARTTLS on port 587 of a 127.0.0.N address
  bool tls_resumption = false;  // Dovecot resumes TLS sessions (by default it refuses)
};

struct SinkMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // exactly as relayed, Dovecot's own Received: header first
};

// A relayed message without the Received: field that Dovecot puts in front.
std::string after_received(const std::string& data);

class Peers {
 public:
  explicit Peers(PeersOptions options = {});
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const nlohmann::json& info() const { return info_; }  // the harness's peers.json
  std::string ca_file() const;
  std::string client_config() const;
  // A fresh access token for `user`, from a whole authorization-code flow.
  std::string token(const std::string& user) const;
  // Acts as the user's browser for an authorization URL that the program made and delivers the
  // redirect to its loopback listener; `extra_args` such as "--deny", "--browser", "--user" U,
  // "--state-override" S. Returns the harness's exit status (0: redirect delivered).
  int authorize(const std::string& url, const std::vector<std::string>& extra_args = {}) const;
  // Writes `user`'s token file into `store_dir` as the token cache keeps one that never expires,
  // so that the proxy logs in with `token` without a browser.
  void write_token_file(const std::filesystem::path& store_dir, const std::string& user,
                        const std::string& token) const;
  // The messages that reached the sink so far, in order.
  std::vector<SinkMessage> sink_messages() const;
  // The exact bytes that RETR gives for each message of the mailbox, in order.
  std::vector<std::string> mailbox_messages() const;

 private:
  std::string state_dir_;
  nlohmann::json info_;
};
