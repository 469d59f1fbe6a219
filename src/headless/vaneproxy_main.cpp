// The headless entry: the proxy engine in the foreground until SIGINT or SIGTERM (on Windows:
// Ctrl+C, Ctrl+Break or the closing of its console).
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "settings_store.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/config/startup.hpp"
#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/run/run.hpp"
#ifdef _WIN32
#include "vaneproxy/platform/console_stop.hpp"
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

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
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

#ifdef _WIN32
  const ConsoleStop console_stop([&parent] { parent.run_slot.request_stop(); });
#else
  std::thread([&parent, stop_signals] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) == 0) parent.run_slot.request_stop();
  }).detach();
#endif

  parent.run_slot.arm();
  try {
    run_main([&parent] { return vaneproxy::main(parent); });
  } catch (const std::exception& e) {
    print_error(e);
    return 1;
  }
  return 0;
}
