// The token cache: the access token of each account in memory, its token file in the store
// folder, and the one refresh or sign-in in flight per account.
//
// A login whose token is in memory and fresh takes it without a thread, a file read or a lock
// wait. Anything more (reading the file, a refresh, the browser sign-in) is a flight: it runs on
// a small pool of threads of the cache's own, later requests for the same account join the one in
// flight and get its outcome, and whoever waits for it may leave at any time without ending it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/client.hpp"

namespace vaneproxy {

// The token file cannot serve the login any more and only the user can mend it by signing in
// again: the provider took back the refresh token, or refused the token and none is there to
// refresh it. Its message says so in words.
class SignInNeeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// After an interactive sign-in failed (not completed in time, refused, ...), logins of that
// account fail with the same error for this long instead of opening the browser again: a mail
// client that polls every minute must not greet the user with a new sign-in page each time.
// The user's own request (Auth in the settings, "Sign in again", vaneproxy --authorize) does not
// wait for it.
inline constexpr std::chrono::minutes SIGN_IN_PAUSE{15};

// Threads for flights. A sign-in holds one for up to its time limit, so more than one: a refresh
// of another account must not wait for it.
inline constexpr std::size_t TOKEN_THREADS = 4;

// Who asks, which decides what a flight may do.
enum class TokenRequest {
  login,          // a mail client's login: any way to a token, unless a sign-in failed lately
  after_refusal,  // the provider refused the last token: refresh it, never a sign-in
  user,           // the user asked for a sign-in: also right after one failed
};

// What a flight came to: the token, or the failure.
struct TokenOutcome {
  std::string token;
  std::exception_ptr error;
};

// One refresh or sign-in for one account. Its waiters register a callback and may withdraw it.
class TokenFlight {
 public:
  using Done = std::function<void(const TokenOutcome&)>;

  // Calls `done` once with the outcome: on the thread that ends the flight, or at once when it
  // has ended. The number identifies the wait for withdraw().
  std::uint64_t on_done(Done done);
  // Withdraws a wait: true when its callback had not been called and never will be.
  bool withdraw(std::uint64_t wait);
  // Ends the flight with `outcome`; the first call counts.
  void finish(TokenOutcome outcome);
  // How many wait for the outcome now.
  std::size_t waiting() const;

  std::stop_source stop;  // requested when nobody needs the outcome any more

 private:
  mutable std::mutex mutex_;
  std::optional<TokenOutcome> outcome_;
  std::map<std::uint64_t, Done> waits_;
  std::uint64_t next_wait_ = 0;
};

class TokenCache {
 public:
  TokenCache();
  // Stops the flights still running and waits for their threads.
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The access token in memory for `user` when it is fresh and the provider has not refused it.
  // Never waits for more than a mutex.
  std::optional<std::string> fresh_token(const Params& parameters, const std::string& user);

  // The flight that gets `user` a token: the one in flight for the account, else a new one.
  // Never throws for the work itself: its failures (no thread to be had included) are the
  // flight's outcome. Throws std::invalid_argument for a user name that names no token file.
  // `login_hint` has a browser sign-in name the user to the provider, also where the
  // parameters' settings do not ask for it.
  std::shared_ptr<TokenFlight> flight(std::shared_ptr<const Params> parameters, const std::string& user,
                                      TokenRequest request, bool login_hint = false);

  // Blocks until `user` has a token (fresh_token, else a flight) or `stop` is requested
  // (AuthorizationError "Authorization cancelled"); throws the flight's failure. The user's own
  // request that stops also ends the flight when nobody else waits for it.
  std::string get_token(std::shared_ptr<const Params> parameters, const std::string& user,
                        TokenRequest request = TokenRequest::login, bool login_hint = false,
                        std::stop_token stop = {});

  // The provider refused `token` for `user`: it is no longer handed out, and the next flight
  // refreshes it.
  void refused(const Params& parameters, const std::string& user, const std::string& token);

  // Keeps `credentials`, which a sign-in of another kind granted (the device flow), as `user`'s:
  // the token file and memory. Throws std::runtime_error when the file cannot be written.
  void store(const Params& parameters, const std::string& user, const oauth::Credentials& credentials);

  // The user's token file is gone (signed out): nothing of it stays in memory.
  void forget(const Params& parameters, const std::string& user);

  // Stops the flights that nobody waits for any more (their clients left); called when a run
  // ends, so that a sign-in page opened for a client that has gone does not outlive the proxy.
  void stop_unwaited();

  // Hears that the sign-in of `user` has ended, with the reason in words (also written as an
  // error line), and that `user` has signed in again (no reason). Called on the cache's threads;
  // nullptr removes it.
  using SignInListener = std::function<void(const std::string& user, const std::optional<std::string>& reason)>;
  void set_sign_in_listener(SignInListener listener);

  // For tests: the waiters of the flight in progress for `user`, 0 when none is.
  std::size_t waiting(const Params& parameters, const std::string& user);

 private:
  // What the cache knows of one account beyond its file.
  struct Account {
    std::optional<oauth::Credentials> credentials;  // as last read or granted
    std::string refused_token;                      // the provider refused it
    std::string dead_refresh_token;                 // the provider took it back (invalid_grant)
    std::optional<std::chrono::steady_clock::time_point> sign_in_failed_at;
    std::exception_ptr sign_in_failure;
    std::shared_ptr<TokenFlight> flight;  // in progress
  };

  // The flight's work on a pool thread: the token file, a refresh or a sign-in, as `request`
  // allows. Its outcome goes into the account as well.
  std::string resolve(const Params& parameters, const std::string& user, const std::string& key,
                      TokenRequest request, bool login_hint, std::stop_token stop);
  oauth::Credentials sign_in(const Params& parameters, const std::string& user, const std::string& key,
                             TokenRequest request, bool login_hint, std::stop_token stop);
  void remember(const std::string& key, const oauth::Credentials& credentials);
  void tell(const std::string& user, const std::optional<std::string>& reason);

  // The pool: threads are started when work waits and none is idle, up to TOKEN_THREADS.
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::map<std::string, Account> accounts_;  // by the token file's folded path
  SignInListener listener_;
  bool browser_busy_ = false;  // a browser sign-in holds the redirect port
  std::condition_variable_any browser_free_;

  std::mutex pool_mutex_;
  std::condition_variable_any pool_wake_;
  std::vector<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  std::size_t idle_threads_ = 0;
  bool closing_ = false;
};

}  // namespace vaneproxy
