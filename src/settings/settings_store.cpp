#include "settings_store.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <type_traits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>

#include <memory>
#else
#include <pwd.h>
#endif

#include "vaneproxy/config/engine_settings.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/platform/private_file.hpp"
#include "vaneproxy/platform/utf8_path.hpp"

namespace mailvane {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Where Windows programs keep what the user set (%APPDATA%, C:\Users\<name>\AppData\Roaming),
// in UTF-8. The shell knows it where a profile has been moved or redirected to another folder
// or a server, which the profile's own path would miss.
std::string roaming_app_data() {
  PWSTR folder = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> freeing(folder, ::CoTaskMemFree);
  // Without it the files would land in whatever folder the program was started from.
  if (FAILED(found) || folder == nullptr || *folder == L'\0')
    throw std::runtime_error("Cannot find the application data folder");
  return fs::path(folder).string();
}
#else
std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  // Without a home folder the files would land in whatever folder the program was started from.
  if (home == nullptr || *home == '\0') throw std::runtime_error("Cannot find the home folder");
  return home;
}
#endif

// Reads the keys of one settings file; every failure names the file and the key.
class RecordReader {
 public:
  RecordReader(const fs::path& file, const nlohmann::json& doc) : file_(file), doc_(doc) {}

  template <class T>
  T required(const char* key) const {
    std::optional<T> value = find<T>(key);
    if (!value)
      throw std::runtime_error("Settings file " + file_.string() + " lacks the key \"" + key + "\"");
    return *std::move(value);
  }

  template <class T>
  std::optional<T> find(const char* key) const {
    auto it = doc_.find(key);
    if (it == doc_.end()) return std::nullopt;
    // The library would convert any number to int, out of range ones with undefined results.
    if constexpr (std::is_same_v<T, int>) {
      const bool whole = it->is_number_integer() ||
                         (it->is_number_float() && std::trunc(it->template get<double>()) == it->template get<double>());
      const double value = it->is_number() ? it->template get<double>() : 0;
      if (!whole || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::runtime_error("Settings file " + file_.string() + ": bad value of \"" + key +
                                 "\": not a whole number in the range of int");
    }
    try {
      return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error("Settings file " + file_.string() + ": bad value of \"" + key +
                               "\": " + e.what());
    }
  }

 private:
  const fs::path& file_;
  const nlohmann::json& doc_;
};

SettingsRecord read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in.is_open() || in.bad())
    throw std::runtime_error("Cannot read settings file " + file.string());
  return decode_record(text, file);
}

}  // namespace

std::string get_datadir() {
#if defined(_WIN32)
  return roaming_app_data();
#elif defined(__APPLE__)
  return (fs::path(home_dir()) / "Library" / "Application Support").string();
#elif defined(__linux__)
  return (fs::path(home_dir()) / ".local" / "share").string();
#else
  return {};
#endif
}

SettingsRecord decode_record(std::string_view text, const fs::path& file) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text near the fault, which may be the client secret.
    throw std::runtime_error("Settings file " + file.string() + " is not valid JSON (at byte " +
                             std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of every number type (out_of_range, not a parse_error).
    throw std::runtime_error("Settings file " + file.string() + " is not valid JSON (a number out of range)");
  }
  if (!doc.is_object())
    throw std::runtime_error("Settings file " + file.string() + " is not a JSON object");

  RecordReader r(file, doc);
  SettingsRecord rec;  // starts with the defaults, which a missing optional key keeps
  rec.email = r.required<std::string>("email");
  rec.login_hint = r.find<bool>("login_hint").value_or(rec.login_hint);
  rec.built_in = r.required<bool>("built_in");
  rec.path = r.required<std::string>("path");
  rec.client_id = r.find<std::string>("client_id");
  rec.client_secret = r.find<std::string>("client_secret");
  rec.smtp = r.required<bool>("smtp");
  rec.smtp_port = r.required<int>("smtp_port");
  rec.pop = r.required<bool>("pop");
  rec.pop_port = r.required<int>("pop_port");
  // Files written before there was an IMAP listener lack these keys; they load with it on, on its
  // default port.
  rec.imap = r.find<bool>("imap").value_or(rec.imap);
  rec.imap_port = r.find<int>("imap_port").value_or(rec.imap_port);
  rec.start_init = r.required<bool>("start_init");
  rec.to_cc_max = r.required<int>("to_cc_max");
  rec.to_cc_exclude = r.required<std::string>("to_cc_exclude");
  // A longer countdown than the guard holds a message for would show a wait that is not there.
  rec.send_delay = std::clamp(r.required<int>("send_delay"), 0, vaneproxy::MAX_SEND_DELAY);
  rec.remove_header = r.required<bool>("remove_header");
  rec.change_env_from = r.find<bool>("change_env_from").value_or(rec.change_env_from);
  rec.block_list = r.find<std::string>("block_list").value_or(rec.block_list);
  return rec;
}

std::string encode_record(const SettingsRecord& rec) {
  nlohmann::ordered_json doc;
  doc["email"] = rec.email;
  doc["login_hint"] = rec.login_hint;
  doc["built_in"] = rec.built_in;
  doc["path"] = rec.path;
  doc["smtp"] = rec.smtp;
  doc["smtp_port"] = rec.smtp_port;
  doc["pop"] = rec.pop;
  doc["pop_port"] = rec.pop_port;
  doc["imap"] = rec.imap;
  doc["imap_port"] = rec.imap_port;
  doc["start_init"] = rec.start_init;
  doc["to_cc_max"] = rec.to_cc_max;
  doc["to_cc_exclude"] = rec.to_cc_exclude;
  doc["send_delay"] = rec.send_delay;
  doc["remove_header"] = rec.remove_header;
  doc["change_env_from"] = rec.change_env_from;
  doc["block_list"] = rec.block_list;
  if (rec.client_id && !rec.client_id->empty()) doc["client_id"] = *rec.client_id;
  if (rec.client_secret && !rec.client_secret->empty()) doc["client_secret"] = *rec.client_secret;
  return doc.dump(4) + "\n";
}

fs::path store_dir_for(const std::string& datadir) { return vaneproxy::utf8_path(datadir) / MY_APP_NAME; }

SettingsStore::SettingsStore(vaneproxy::ProxyParent& parent, fs::path dir)
    : store_dir(std::move(dir)), ini_file(store_dir / INI_FILE_NAME), parent_(parent) {
  vaneproxy::bind_program(parent_, store_dir);
}

void SettingsStore::load() {
  // A save killed halfway leaves its temporary file behind, a copy of a token or of the client
  // secret that nothing else would remove. One that cannot be removed is said, but is no reason
  // not to start.
  try {
    vaneproxy::remove_interrupted_saves(store_dir, {INI_FILE_NAME});
  } catch (const std::system_error& e) {
    vaneproxy::print_error_line(std::string("system_error: ") + e.what());
  }
  if (fs::exists(ini_file)) {
    const SettingsRecord stored = read_record(ini_file);
    try {
      apply(stored);
    } catch (const std::runtime_error& e) {
      if (stored.built_in) throw;
      // A client configuration that was moved or spoilt must not keep the user from the dialog
      // where it is chosen: the built-in one serves meanwhile, and the record still names the
      // file, so that the dialog shows which one failed.
      SettingsRecord built_in = stored;
      built_in.built_in = true;
      apply(built_in);
      record = stored;
      client_config_problem = e.what();
    }
    return;
  }
  // No settings file yet: the command line stays in force until the user first confirms the
  // Settings dialog, so only the guard's defaults are published.
  record = SettingsRecord{};
  const vaneproxy::ProxyChoice proxies = vaneproxy::command_line_proxies();
  record.smtp_port = proxies.smtp_port;
  record.pop_port = proxies.pop_port;
  record.imap_port = proxies.imap_port;
  block_list_parsed = vaneproxy::parse_block_list(record.block_list);
  parent_.set_settings(guard_settings(record, block_list_parsed));
  params_info = vaneproxy::client_config_info();
}

vaneproxy::ParentSettings SettingsStore::guard_settings(const SettingsRecord& rec,
                                                        const std::optional<vaneproxy::BlockList>& block_list) {
  vaneproxy::ParentSettings s;
  s.login_hint = rec.login_hint;
  s.client_id = rec.client_id.value_or("");
  s.client_secret = rec.client_secret.value_or("");
  s.block_list_parsed = block_list;
  s.change_env_from = rec.change_env_from;
  s.to_cc_max = rec.to_cc_max;
  s.to_cc_exclude = rec.to_cc_exclude;
  s.send_delay = rec.send_delay;
  s.remove_header = rec.remove_header;
  return s;
}

void SettingsStore::apply(const SettingsRecord& next) {
  std::optional<vaneproxy::BlockList> block_list = vaneproxy::parse_block_list(next.block_list);
  vaneproxy::ParentSettings guard = guard_settings(next, block_list);
  // The one step that can fail comes first: the chosen client configuration, read with the
  // record's client identity. Until it has succeeded nothing has changed.
  vaneproxy::apply_choice({.email = next.email,
                           .client_config_path = next.built_in ? std::nullopt
                                                               : std::optional<std::string>(next.path),
                           .proxies = {.smtp = next.smtp,
                                       .smtp_port = next.smtp_port,
                                       .pop = next.pop,
                                       .pop_port = next.pop_port,
                                       .imap = next.imap,
                                       .imap_port = next.imap_port}},
                          guard);
  parent_.set_settings(std::move(guard));
  record = next;
  block_list_parsed = std::move(block_list);
  params_info = vaneproxy::client_config_info();
  client_config_problem.reset();
}

void SettingsStore::save() const {
  try {
    std::string content = encode_record(record);
    vaneproxy::create_private_dirs(store_dir);
    vaneproxy::replace_private_file(ini_file, content);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot save settings to " + ini_file.string() + ": " + e.what());
  }
}

void SettingsStore::apply_and_save(const SettingsRecord& next) {
  const SettingsRecord previous = record;
  const std::optional<std::string> previous_problem = client_config_problem;
  apply(next);
  try {
    save();
  } catch (const std::exception&) {
    // What runs goes back to what the file says, the earlier record, which was applied before.
    // Should that fail now (its client configuration has gone meanwhile), the new record, which
    // works, stays in force.
    try {
      apply(previous);
      client_config_problem = previous_problem;
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace mailvane
