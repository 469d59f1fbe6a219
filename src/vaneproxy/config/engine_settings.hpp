// The calls through which a program that runs the engine (the tray application, the headless
// entry) changes the engine's process-wide settings. Each call edits them on the caller's thread,
// the program's one settings thread, and publishes the result: connections that start later see
// the new state whole, running ones keep the snapshot they began with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vaneproxy {

class ProxyParent;
struct ParentSettings;

// Which local proxies serve, and on which ports.
struct ProxyChoice {
  bool smtp = true;
  int smtp_port = 0;
  bool pop = true;
  int pop_port = 0;
  bool imap = true;
  int imap_port = 0;
};

// What the program's settings choose for the engine.
struct EngineChoice {
  std::string email;                              // empty: keep the one in force
  std::optional<std::string> client_config_path;  // absent: the built-in configuration
  ProxyChoice proxies;
};

// The proxies as the command line chose them.
ProxyChoice command_line_proxies();

// Binds the engine to the program: `parent` gives the settings that the exchanges read,
// `store_dir` holds the token files.
void bind_program(ProxyParent& parent, const std::filesystem::path& store_dir);

// Reads the chosen client configuration with the client identity of `identity` (its client_id
// and client_secret, where set, replace the configuration's) and, only when that succeeded,
// takes the whole choice. Throws std::runtime_error with the configuration's fault and leaves
// the settings in force as they were.
void apply_choice(const EngineChoice& choice, const ParentSettings& identity);

// The client configuration in force, described for the settings dialog.
std::string client_config_info();

void set_verbose(bool on);
void set_ca_file(const std::string& file);

}  // namespace vaneproxy
