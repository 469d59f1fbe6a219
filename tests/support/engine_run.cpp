/*
 * Sets the engine's globals for a loopback run, runs the engine on a thread and collects its
 * output for a test to wait on. configure_for() replaces the shared args and params, so it comes
 * before a test's own changes and before an EngineRun, whose constructor publishes them. The
 * engine's output reaches CapturedOutput, where port() looks up the number a listener got.
 */
#include "engine_run.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "peers.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/run/run.hpp"

void configure_for(const Peers& peers, const std::filesystem::path& store_dir) {
  using vaneproxy::args;
  using vaneproxy::params;
  args = vaneproxy::Args{};
  args.pop_port = 0;
  args.smtp_port = 0;
  args.imap_port = 0;
  args.ca_file = peers.ca_file();
  params = vaneproxy::Params(peers.client_config());
  params.store_dir = store_dir;
  params.ip_addr = "127.0.0.1";
}

CapturedOutput::CapturedOutput() {
  vaneproxy::set_output(std::make_shared<const vaneproxy::OutputTarget>([this](std::string_view piece) {
    std::lock_guard lock(mutex_);
    text_ += piece;
    changed_.notify_all();
  }));
}

CapturedOutput::~CapturedOutput() {
  vaneproxy::set_output(nullptr);
  if (const char* dir = std::getenv("MAILVANE_TEST_LOG_DIR"); dir && *dir) {
    // Shared by all instances of the process, so that a second capture gets a name ending in
    // "-2.log" and does not overwrite the first.
    static std::atomic<int> count{0};
    const std::string name = "engine-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".log";
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << text_;
  }
}

std::string CapturedOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool CapturedOutput::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate searches the whole text before it waits, so output that came before the call
  // counts too.
  return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

EngineRun::EngineRun(vaneproxy::ProxyParent& parent, vaneproxy::RunOptions options) : parent_(parent) {
  vaneproxy::args.verbose = true;
  // The connections of the run read what the test has set up by now.
  vaneproxy::publish_params();
  // Armed ahead of the thread, so that a stop() right after construction does not depend on how
  // far the thread has got.
  parent_.run_slot.arm();
  thread_ = std::thread([this, options = std::move(options)] {
    try {
      vaneproxy::run_main([this, &options] { return vaneproxy::main(parent_, options); });
    } catch (...) {
      // An exception that left the thread function would terminate the program. It is read after
      // join(), so it needs no lock.
      error_ = std::current_exception();
    }
  });
}

EngineRun::~EngineRun() {
  if (thread_.joinable()) stop();
}

int EngineRun::port(const std::string& name) {
  // The line end is part of the needle, so the wait ends once the whole line is there.
  const std::string suffix = "): " + name + "\n";
  if (!output.wait_for(suffix)) throw std::runtime_error("no listener named " + name + " came up");
  std::smatch match;
  std::string text = output.text();
  std::regex line("Serving on \\('127\\.0\\.0\\.1', (\\d+)\\): " + name + "\n");
  if (!std::regex_search(text, match, line)) throw std::runtime_error("malformed Serving on line");
  return std::stoi(match[1]);
}

std::exception_ptr EngineRun::stop() {
  parent_.run_slot.request_stop();
  return join();
}

std::exception_ptr EngineRun::join() {
  if (thread_.joinable()) thread_.join();
  return error_;
}
