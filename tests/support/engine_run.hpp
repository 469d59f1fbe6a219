// Runs the proxy engine on a thread of its own, as the tray's worker does, and captures
// everything it writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/run/run.hpp"

class Peers;

// Sets the engine's arguments and parameters for a run against `peers`: both listeners on free
// ports of 127.0.0.1, the peers' CA and client configuration, token files in `store_dir`, no
// account chosen. A fixture then changes what its tests need.
void configure_for(const Peers& peers, const std::filesystem::path& store_dir);

class CapturedOutput {
 public:
  CapturedOutput();   // redirects the engine's output here
  // and back to standard output; keeps the text in the folder named by MAILVANE_TEST_LOG_DIR,
  // when set, for the test run's secret scan
  ~CapturedOutput();
  std::string text() const;
  // Waits until the output holds `needle`; false after the timeout.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
};

class EngineRun {
 public:
  // Starts run_main(main(parent, options)) on a new thread; verbose output is on.
  explicit EngineRun(vaneproxy::ProxyParent& parent, vaneproxy::RunOptions options = {});
  ~EngineRun();  // stops the run if it still goes on, and joins

  // The port of the listener named "pop" or "smtp", from its "Serving on" line.
  int port(const std::string& name);
  // Asks the run to stop and waits for the thread; returns the run's error, if any.
  std::exception_ptr stop();
  // Waits for the run to end by itself.
  std::exception_ptr join();

  CapturedOutput output;

 private:
  vaneproxy::ProxyParent& parent_;
  std::exception_ptr error_;
  std::thread thread_;
};
