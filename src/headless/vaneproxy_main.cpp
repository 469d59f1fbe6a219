// The headless entry: the proxy engine in the foreground until SIGINT or SIGTERM (on Windows:
// Ctrl+C, Ctrl+Break or the closing of its console).
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "settings_store.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/config/startup.hpp"
#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/oauth/device.hpp"
#include "vaneproxy/oauth/paste_back.hpp"
#include "vaneproxy/oauth/token_cache.hpp"
#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/run/run.hpp"
#ifdef _WIN32
#include "vaneproxy/platform/console_stop.hpp"
#include "vaneproxy/platform/utf8_console.hpp"
#endif

namespace {

using namespace vaneproxy;

// Nobody can confirm a message here: it leaves at once, and the log says so once.
class ImmediateSend : public SendDelayHandOver {
 public:
  void run(std::shared_ptr<Confirmation> confirmation) override {
    if (!told_) {
      print_line("No one to confirm sending in headless mode: messages leave without delay");
      told_ = true;
    }
    confirmation->finish(false);
  }

 private:
  bool told_ = false;
};

// What a mail client needs to trust the certificate of the loopback listeners: the file, and
// its fingerprint in the hash that each client compares. Makes the certificate at first use, so
// that the client can be set up before the proxy has run.
int show_certificate() {
  try {
    const LocalCertificate certificate =
        load_or_make_local_certificate(mailvane::store_dir_for(mailvane::get_datadir()));
    std::printf("Certificate file: %s\n", certificate.cert_file.string().c_str());
    std::printf("SHA-256 fingerprint (msmtp, mpop tls_fingerprint): %s\n",
                sha256_fingerprint(certificate).c_str());
    std::printf("MD5 fingerprint (fetchmail sslfingerprint): %s\n", md5_fingerprint(certificate).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", PROG, e.what());
    return 1;
  }
  return 0;
}

// Lines pasted on standard input that hold the address the browser ended on go to the sign-in's
// listener, as the browser would have sent them: a browser on another machine cannot reach it.
void take_pasted_redirects(int port) {
  std::thread([port] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::optional<std::string> query = oauth::pasted_query(line);
      if (!query) continue;
      try {
        print_line(oauth::deliver_redirect(port, *query));
      } catch (const std::exception& e) {
        print_line(e.what());
      }
    }
  }).detach();
}

// For a browser on any machine: the authorization address behind the start page of the
// sign-in's listener at `port`, and what to do with the address the browser ends on.
void show_authorization_address(int port) {
  try {
    print_line(
        "Open this address in a browser on any machine and sign in:\n" + oauth::authorization_address(port) +
        "\nIf the browser then cannot reach localhost, paste the address it shows here and press Enter.");
  } catch (const std::exception& e) {
    print_error(e);
  }
}

// --authorize: signs `user` in at the provider and stores the token, as Auth in the settings
// does, whether or not a proxy is running. The browser of this machine when it has one; else the
// authorization address for a browser anywhere, the final address pasted back. With --device, a
// code to enter on another device.
int authorize(const std::string& user, const std::stop_token& stop) {
  if (!is_login_address(user)) {
    std::fprintf(stderr, "%s: error: not a mail address: %s\n", PROG, user.c_str());
    return 2;
  }
  const auto parameters = params_snapshot();
  TokenCache tokens;
  try {
    if (args.device) {
      const oauth::Credentials granted = oauth::run_device_flow(
          parameters->client_config, parameters->scopes, user, parameters->authorization_time_limit, stop,
          [](const std::string& verification_uri, const std::string& user_code) {
            print_line("To sign in, open " + verification_uri + " on any device and enter the code " + user_code);
          });
      tokens.store(*parameters, user, granted);
    } else {
      const int port = parameters->redirect_port;
      oauth::set_browser_opener([port](const std::string& start_page, std::stop_token opening) {
        if (oauth::open_default_browser(start_page, opening)) return true;
        // The listener answers its start page only once this has returned.
        std::thread(show_authorization_address, port).detach();
        return true;
      });
      take_pasted_redirects(port);
      tokens.get_token(parameters, user, TokenRequest::user, false, stop);
    }
  } catch (const std::exception& e) {
    print_error(e);
    return 1;
  }
  print_line("Signed in as " + user + "; the token is in " + parameters->get_token_file(user).string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  const Utf8Console utf8_console;
#else
  const sigset_t stop_signals = block_stop_signals();
#endif

  if (auto status = start_engine(argc, argv)) return *status;
  if (args.show_certificate) return show_certificate();

  ProxyParent parent;
  ImmediateSend immediate_send;
  parent.block_smtp = &immediate_send;
  // The settings file of the tray application, when there is one, is in force here too.
  try {
    mailvane::SettingsStore settings(parent, mailvane::store_dir_for(mailvane::get_datadir()));
    settings.load();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", PROG, e.what());
    return 1;
  }

  // A stop ends the run, or the sign-in of --authorize.
  std::stop_source sign_in_stop;
  const auto stop = [&parent, &sign_in_stop] {
    sign_in_stop.request_stop();
    parent.run_slot.request_stop();
  };
#ifdef _WIN32
  const ConsoleStop console_stop(stop);
#else
  std::thread([stop, stop_signals] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) == 0) stop();
  }).detach();
#endif
  if (args.authorize) return authorize(*args.authorize, sign_in_stop.get_token());

  parent.run_slot.arm();
  try {
    TokenCache tokens;
    run_main([&parent, &tokens] { return vaneproxy::main(parent, {.tokens = &tokens}); });
  } catch (const std::exception& e) {
    print_error(e);
    return 1;
  }
  return 0;
}
