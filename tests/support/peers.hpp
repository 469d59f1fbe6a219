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
  int device_code_ttl = 600;  // how long the user code of a device sign-in lasts, in seconds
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
  // The same with the refresh token of its grant.
  struct Grant {
    std::string access_token;
    std::string refresh_token;
  };
  Grant grant(const std::string& user) const;
  // Takes `token` back at the OAuth server with every token of its grant, as the provider does
  // when the user revokes access; with `access_only`, ends that access token alone, as a token
  // that the provider stops taking before its time.
  void revoke(const std::string& token, bool access_only = false) const;
  // Acts as the user's browser for an authorization URL that the program made and delivers the
  // redirect to its loopback listener; `extra_args` such as "--deny", "--browser", "--user" U,
  // "--state-override" S. With "--device-code" C, `url` is the verification page of a sign-in on
  // another device, where the user enters the code C. Returns the harness's exit status (0:
  // redirect delivered, or the device sign-in ended as asked).
  int authorize(const std::string& url, const std::vector<std::string>& extra_args = {}) const;
  // Signs `user` in at `url` with the headless browser, which stops short of the loopback
  // listener as one on another machine does: returns the redirect's address, which the person
  // would copy from the browser's address bar. Throws when the browser did not get that far.
  std::string redirect_address(const std::string& url, const std::string& user) const;
  // Writes `user`'s token file into `store_dir` as the token cache keeps one that never expires,
  // so that the proxy logs in with `token` without a browser; with `refresh_token` when given.
  void write_token_file(const std::filesystem::path& store_dir, const std::string& user,
                        const std::string& token, const std::string& refresh_token = {}) const;
  // The messages that reached the sink so far, in order.
  std::vector<SinkMessage> sink_messages() const;
  // The exact bytes that RETR gives for each message of the mailbox, in order.
  std::vector<std::string> mailbox_messages() const;

 private:
  std::string state_dir_;
  nlohmann::json info_;
};
