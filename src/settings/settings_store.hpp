// The settings record, its file, and how it is applied to the engine. No toolkit here: the tray
// application and the headless entry share this code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/proto/checks.hpp"

namespace mailvane {

inline constexpr const char* MY_APP_NAME = "Mailvane";
inline constexpr const char* INI_FILE_NAME = "mailvane_ini.json";

// What the user sets in the Settings dialog. The defaults are the values without a settings
// file, except the ports, which then come from the command line (SettingsStore::load).
struct SettingsRecord {
  std::string email;
  bool login_hint = false;
  bool built_in = true;
  std::string path;
  std::optional<std::string> client_id;      // absent or empty: the client configuration's own
  std::optional<std::string> client_secret;  // absent or empty: the client configuration's own
  bool smtp = true;
  int smtp_port = vaneproxy::LOCAL_SMTP_PORT;
  bool pop = true;
  int pop_port = vaneproxy::LOCAL_POP_PORT;
  bool imap = true;
  int imap_port = vaneproxy::LOCAL_IMAP_PORT;
  bool start_init = false;
  int to_cc_max = vaneproxy::DEFAULT_TO_CC_MAX;
  std::string to_cc_exclude;
  int send_delay = vaneproxy::DEFAULT_SEND_DELAY;
  bool remove_header = false;
  bool change_env_from = false;
  std::string block_list{vaneproxy::DEFAULT_BLOCK_LIST};

  bool operator==(const SettingsRecord&) const = default;
};

// The record that the text of the settings file `file` holds. Throws std::runtime_error naming
// the file and, for a missing or wrong value, the key.
SettingsRecord decode_record(std::string_view text, const std::filesystem::path& file);

// The text of the settings file for `record`.
std::string encode_record(const SettingsRecord& record);

// The platform's per-user data folder; empty on a platform it does not know.
std::string get_datadir();

// The application's store folder inside the data folder (relative "Mailvane" when it is empty).
std::filesystem::path store_dir_for(const std::string& datadir);

// The record together with where it is stored and the engine it is applied to.
class SettingsStore {
 public:
  // Binds the engine to `parent` and to the store folder, where the token files live too.
  SettingsStore(vaneproxy::ProxyParent& parent, std::filesystem::path store_dir);

  // Fills the record from the settings file and applies it; without a file, takes the defaults
  // and applies nothing, so the command line stays in force. A chosen client configuration that
  // cannot be read does not stop the program: the built-in one is applied instead, the record
  // keeps naming the file, and `client_config_problem` says why. Throws on a file that cannot be
  // read or decoded or that lacks a required key.
  void load();

  // Applies `next` to the engine and to the parent's settings snapshot and makes it the record:
  // all of it, or, when its client configuration cannot be read (std::runtime_error), nothing.
  void apply(const SettingsRecord& next);

  // Writes the record to the settings file, replacing the earlier file atomically. Throws
  // std::runtime_error("Cannot save settings to <path>: <reason>") and leaves the earlier
  // file as it was when that fails.
  void save() const;

  // What the Settings dialog's OK does: apply `next`, then save it. When either fails, what
  // runs and the record stay as they were, and the error is thrown.
  void apply_and_save(const SettingsRecord& next);

  SettingsRecord record;
  std::optional<vaneproxy::BlockList> block_list_parsed;
  std::string params_info;
  // Why the record's client configuration is not the one in force (see load).
  std::optional<std::string> client_config_problem;
  const std::filesystem::path store_dir;
  const std::filesystem::path ini_file;

 private:
  static vaneproxy::ParentSettings guard_settings(const SettingsRecord& rec,
                                                  const std::optional<vaneproxy::BlockList>& block_list);

  vaneproxy::ProxyParent& parent_;
};

}  // namespace mailvane
