// The settings record: defaults, the settings file, and how loading applies it to the engine.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings_store.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/params.hpp"

namespace fs = std::filesystem;
using mailvane::SettingsStore;
using mailvane::SettingsRecord;
using vaneproxy::args;
using vaneproxy::params;

namespace {

// Returns void because gtest's ASSERT_ macros need that. A failed write ends only this helper, so
// the calling test goes on with the failure recorded. Binary mode keeps line ends exactly as
// given.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << file;
}

// A file that cannot be opened reads as an empty string, with no error, so a comparison of
// contents does not by itself prove that the file exists.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifndef _WIN32
// Only the nine permission bits are returned, without the file type. If stat fails, the
// expectation is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

// Every entry of a folder with its content ("<dir>" for a folder), to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // A map sorts by name, so two snapshots compare equal whatever order the directory iterator
  // happens to use. Folders below this one are noted but not descended into.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : read_text(e.path());
  return out;
}

// A settings file with every key, none of them at its default.
nlohmann::ordered_json full_file(const fs::path& client_file) {
  // The three ports differ, so a mix-up between listeners would show. There is no client_secret
  // key, which lets the load test check that an absent secret leaves the client file's own one in
  // use.
  return {{"email", "user@example.test"},
          {"login_hint", true},
          {"built_in", false},
          {"path", client_file.string()},
          {"smtp", false},
          {"smtp_port", 2525},
          {"pop", true},
          {"pop_port", 2110},
          {"imap", false},
          {"imap_port", 2143},
          {"start_init", true},
          {"to_cc_max", 3},
          {"to_cc_exclude", "@x.example"},
          {"send_delay", 0},
          {"remove_header", true},
          {"change_env_from", true},
          {"block_list", "a@b.example\n.c.example"},
          {"client_id", "settings-id"}};
}

// Loading and applying settings writes the global args and params, which outlive a test. The
// fixture therefore copies both before each test and puts them back afterwards, and gives each
// test its own folder and engine parent.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here. The folder comes into being through write_settings or a save, so
    // a test can also start without one.
    store = dir / "Mailvane";
    saved_args = args;
    saved_params.emplace(params);

    client_file = dir / "client.json";
    // The client identifier and secret differ from the values in full_file, so a test can tell
    // which source won. The underscore keys carry host and port in one string, which loading
    // splits.
    write_text(client_file, R"({"installed": {
      "client_id": "file-id", "client_secret": "file-secret",
      "auth_uri": "https://auth.example.test/auth", "token_uri": "https://auth.example.test/token",
      "_pop_server": "pop.example.test:1995", "_smtp_server": "smtp.example.test:587"}})");
  }

  // gtest runs this even after a fatal assertion in the test body, so a failing test does not leak
  // its settings into the next one.
  void TearDown() override {
    args = saved_args;
    params = *saved_params;
  }

  // Goes around SettingsStore on purpose: a test can store documents that save would not produce,
  // such as ones with missing keys or wrong types. A second call replaces the earlier file.
  void write_settings(const nlohmann::ordered_json& doc) {
    fs::create_directories(store);
    write_text(store / mailvane::INI_FILE_NAME, doc.dump());
  }

  // Must stay declared before dir, which is a reference into it. Members are initialised in the
  // order of their declaration.
  TempDir temp;
  const fs::path& dir = temp.path;
  fs::path store, client_file;
  vaneproxy::ProxyParent parent;
  vaneproxy::Args saved_args;
  std::optional<vaneproxy::Params> saved_params;
};

// With no settings file, the record is made of defaults plus the ports from the command line. The
// command line's switches are not copied into the record, so record and args disagree until the
// first apply.
TEST_F(SettingsTest, WithoutFileTakesDefaultsAndKeepsTheCommandLine) {
  args.no_pop = true;
  args.no_imap = true;
  args.smtp_port = 2525;
  args.pop_port = 2110;
  args.imap_port = 2143;
  params.email = "cli@example.test";
  // None of these three folders exists, so a load that created its store folder would be noticed
  // by the check on the topmost one.
  fs::path nested = dir / "a" / "b" / "Mailvane";

  SettingsStore s(parent, nested);
  s.load();

  // Only the ports are changed from the defaults. Since pop and imap stay as the defaults have
  // them, the comparison also proves that no_pop and no_imap left the record alone.
  SettingsRecord expected;
  expected.smtp_port = 2525;
  expected.pop_port = 2110;
  expected.imap_port = 2143;
  EXPECT_EQ(s.record, expected);
  EXPECT_EQ(s.record.block_list, "@gmial.com");
  EXPECT_FALSE(s.record.client_id.has_value());
  EXPECT_EQ(s.params_info, params.info());
  ASSERT_TRUE(s.block_list_parsed.has_value());
  EXPECT_EQ(s.block_list_parsed->size(), 1u);
  // Read through the parent rather than the store, to show that load has also handed the parsed
  // list to the engine.
  EXPECT_TRUE(vaneproxy::is_blocked("a@gmial.com", *parent.settings()->block_list_parsed));
  EXPECT_EQ(params.parent, &parent);
  EXPECT_EQ(params.store_dir, nested);
  EXPECT_FALSE(fs::exists(dir / "a")) << "nothing is written at start-up";

  // "--no_pop" and "--no_imap" hold until the first apply, which turns both on since the record
  // says so.
  EXPECT_TRUE(args.no_pop);
  EXPECT_TRUE(args.no_imap);
  // Applies the record unchanged, as confirming the settings without an edit would. The switches
  // are then derived from the record, while the ports keep their values because the record took
  // them over at load.
  s.apply(s.record);
  EXPECT_FALSE(args.no_pop);
  EXPECT_FALSE(args.no_imap);
  EXPECT_FALSE(args.no_smtp);
  EXPECT_EQ(args.pop_port, 2110);
  EXPECT_EQ(args.imap_port, 2143);
  // An empty address in the record leaves the one from the command line in use.
  EXPECT_EQ(params.email, "cli@example.test");
}

// Follows one full file through load into the three places it must reach: args for the listeners,
// params for the provider side, and the parent's settings. A second apply then goes back to the
// built-in configuration.
TEST_F(SettingsTest, LoadAppliesTheFileToArgsParamsAndTheEngine) {
  write_settings(full_file(client_file));
  SettingsStore s(parent, store);
  s.load();

  // The record says whether a listener is on and args says whether it is off, so each value
  // arrives inverted: "smtp": false becomes no_smtp true.
  EXPECT_TRUE(args.no_smtp);
  EXPECT_FALSE(args.no_pop);
  EXPECT_TRUE(args.no_imap);
  EXPECT_EQ(args.smtp_port, 2525);
  EXPECT_EQ(args.pop_port, 2110);
  EXPECT_EQ(args.imap_port, 2143);
  EXPECT_EQ(params.email, "user@example.test");
  EXPECT_EQ(params.path, client_file.string());
  // The record's client identifier replaces the file's; its absent secret does not.
  EXPECT_EQ(params.client_id, "settings-id");
  // The identifier is held twice, as a field and inside the client configuration's JSON. An
  // override has to reach both, or the two would name different clients.
  EXPECT_EQ(params.client_config["installed"]["client_id"], "settings-id");
  EXPECT_EQ(params.client_secret, "file-secret");
  EXPECT_EQ(params.remote_pop_host, "pop.example.test");
  EXPECT_EQ(params.remote_pop_port, 1995);
  EXPECT_EQ(s.params_info, params.info());
  EXPECT_NE(s.params_info.find("_pop_server: pop.example.test:1995"), std::string::npos);

  auto engine = parent.settings();
  EXPECT_TRUE(engine->login_hint);
  EXPECT_EQ(engine->client_id, "settings-id");
  // The record distinguishes an absent secret from an empty one, but the engine's settings hold a
  // plain string, where absent becomes empty.
  EXPECT_EQ(engine->client_secret, "");
  EXPECT_TRUE(engine->change_env_from);
  EXPECT_EQ(engine->to_cc_max, 3);
  EXPECT_EQ(engine->to_cc_exclude, "@x.example");
  EXPECT_EQ(engine->send_delay, 0);
  EXPECT_TRUE(engine->remove_header);
  ASSERT_TRUE(engine->block_list_parsed.has_value());
  EXPECT_TRUE(vaneproxy::is_blocked("a@b.example", *engine->block_list_parsed));
  EXPECT_TRUE(vaneproxy::is_blocked("z@d.c.example", *engine->block_list_parsed));
  EXPECT_FALSE(vaneproxy::is_blocked("z@b.example", *engine->block_list_parsed));

  // Back to the built-in configuration, with the address cleared and no client identifier.
  SettingsRecord built_in = s.record;
  // The copied record still carries the path of the client file. With built_in on, the path must
  // be ignored for params yet kept in the record, so that switching back needs no new choice of
  // file.
  built_in.built_in = true;
  built_in.email.clear();
  built_in.client_id.reset();
  built_in.block_list.clear();
  s.apply(built_in);
  EXPECT_FALSE(params.path.has_value());
  EXPECT_EQ(params.remote_pop_host, vaneproxy::REMOTE_POP_HOST);
  EXPECT_NE(params.client_id, "settings-id");
  // Clearing the address in the record does not clear the one in use, the same rule as for an
  // address from the command line.
  EXPECT_EQ(params.email, "user@example.test");
  // An empty block list gives no parsed list at all, not a parsed list with zero entries. Code
  // that uses it has to check for presence first.
  EXPECT_FALSE(s.block_list_parsed.has_value());
  EXPECT_FALSE(parent.settings()->block_list_parsed.has_value());
  EXPECT_EQ(s.record.path, client_file.string()) << "the path is kept while built_in is on";
}

// These keys may be absent without failing the load, unlike those in the required list of
// BadFileFailsTheLoadNamingTheKey.
TEST_F(SettingsTest, MissingOptionalKeysTakeTheirDefaults) {
  nlohmann::ordered_json doc = full_file(client_file);
  for (const char* key : {"login_hint", "change_env_from", "block_list", "client_id"})
    doc.erase(key);
  write_settings(doc);
  SettingsStore s(parent, store);
  s.load();

  EXPECT_FALSE(s.record.login_hint);
  EXPECT_FALSE(s.record.change_env_from);
  EXPECT_EQ(s.record.block_list, vaneproxy::DEFAULT_BLOCK_LIST);
  EXPECT_FALSE(s.record.client_id.has_value());
  // With no identifier in the record there is nothing to override, so the one from the client file
  // is used.
  EXPECT_EQ(params.client_id, "file-id");
  EXPECT_TRUE(vaneproxy::is_blocked("a@gmial.com", *parent.settings()->block_list_parsed));
}

// A file from before the IMAP listener has neither of its keys; each missing one takes its
// default on its own, and the result is what the engine serves, whatever the command line said.
TEST_F(SettingsTest, FileWithoutImapKeysServesImapOnItsDefaultPort) {
  struct Case {
    const char* name;
    // Keys erased from the full file, where imap is false and imap_port is 2143. A key that is not
    // erased must keep that value.
    std::vector<const char*> missing;
    bool imap;
    int imap_port;
  };
  // The names of the last two cases tell which key is still present, not which is missing: "only
  // the switch" lacks imap_port, so imap stays false and the port takes its default.
  const Case cases[] = {
      {"an older file: neither key", {"imap", "imap_port"}, true, vaneproxy::LOCAL_IMAP_PORT},
      {"only the switch", {"imap_port"}, false, vaneproxy::LOCAL_IMAP_PORT},
      {"only the port", {"imap"}, true, 2143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json doc = full_file(client_file);
    for (const char* key : c.missing) doc.erase(key);
    write_settings(doc);
    // The command line says otherwise, so that only the apply can make the engine agree.
    args.no_imap = c.imap;
    args.imap_port = 9143;
    SettingsStore s(parent, store);
    s.load();
    EXPECT_EQ(s.record.imap, c.imap);
    EXPECT_EQ(s.record.imap_port, c.imap_port);
    EXPECT_EQ(args.no_imap, !c.imap);
    EXPECT_EQ(args.imap_port, c.imap_port);
    EXPECT_EQ(s.record.pop_port, 2110) << "the rest of the file is read as before";
  }
}

TEST_F(SettingsTest, BadFileFailsTheLoadNamingTheKey) {
  // Neither IMAP key is listed, since a file may lack them. A key added here makes older settings
  // files without it fail to load.
  const char* required[] = {"email",      "built_in",      "path",          "smtp",
                            "smtp_port",  "pop",           "pop_port",      "start_init",
                            "to_cc_max",  "to_cc_exclude", "send_delay",    "remove_header"};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> cases;
  for (const char* key : required) {
    // Each case starts from a fresh complete document, so exactly one key is at fault and the
    // error can only be about that one.
    nlohmann::ordered_json doc = full_file(client_file);
    doc.erase(key);
    cases.emplace_back(key, doc);
  }
  // Optional keys may be missing, but not wrong.
  const std::pair<const char*, nlohmann::ordered_json> wrong_values[] = {
      {"smtp_port", "2525"}, {"imap", "yes"}, {"imap_port", "2143"}, {"imap_port", 2143.5}};
  // The last pair is a number but not a whole one. It must be refused rather than cut down to
  // 2143.
  for (const auto& [key, value] : wrong_values) {
    nlohmann::ordered_json doc = full_file(client_file);
    doc[key] = value;
    cases.emplace_back(key, doc);
  }

  for (const auto& [key, doc] : cases) {
    SCOPED_TRACE(doc.dump());
    write_settings(doc);
    SettingsStore s(parent, store);
    try {
      s.load();
      // Recorded without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "load succeeded";
    } catch (const std::runtime_error& e) {
      // The quotes are part of the search. Without them a message about "smtp_port" would also
      // satisfy the case for "smtp".
      EXPECT_NE(std::string(e.what()).find("\"" + key + "\""), std::string::npos) << e.what();
    }
    // The file has to be checked as a whole before the first value is applied. Otherwise a fault
    // in a late key would leave args half changed.
    EXPECT_EQ(args.smtp_port, saved_args.smtp_port) << "nothing was applied";
  }
}

TEST_F(SettingsTest, SaveThenLoadKeepsOrderTypesAndValues) {
  SettingsStore s(parent, store);
  // The two escapes are the UTF-8 bytes of one letter, so the round trip also covers text beyond
  // ASCII.
  s.record.email = "j\xC3\xB6rg@example.test";
  s.record.login_hint = true;
  s.record.path = "/kept/while/built_in.json";
  s.record.client_id = "id-1";
  s.record.client_secret = "";  // cleared in the dialog: not stored
  s.record.smtp_port = 2525;
  s.record.pop = false;
  s.record.imap = false;
  s.record.imap_port = 2143;
  s.record.start_init = true;
  // Zero is a value of its own and must come back as zero, not be taken for a missing key.
  s.record.to_cc_max = 0;
  s.record.to_cc_exclude = "a@x.example, y.example";
  s.record.send_delay = 20;
  s.record.change_env_from = true;
  // The Windows line end inside the value has to survive the round trip unchanged.
  s.record.block_list = "a@b.example\r\n@c.example";
  s.save();

  // Parsed as ordered_json because the plain json type sorts its keys, which would hide the order
  // they have in the file.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(read_text(s.ini_file));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // The IMAP keys come after the POP ones, which older programs read the file up to.
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "login_hint", "built_in", "path", "smtp",
                                            "smtp_port", "pop", "pop_port", "imap", "imap_port",
                                            "start_init", "to_cc_max", "to_cc_exclude", "send_delay",
                                            "remove_header", "change_env_from", "block_list",
                                            "client_id"}));
  // The JSON types matter as well as the values: loading refuses a string where a switch or a port
  // belongs, as BadFileFailsTheLoadNamingTheKey shows.
  for (const char* key : {"login_hint", "built_in", "smtp", "pop", "imap", "start_init", "remove_header",
                          "change_env_from"})
    EXPECT_TRUE(doc[key].is_boolean()) << key;
  for (const char* key : {"smtp_port", "pop_port", "imap_port", "to_cc_max", "send_delay"})
    EXPECT_TRUE(doc[key].is_number_integer()) << key;
  for (const char* key : {"email", "path", "to_cc_exclude", "block_list", "client_id"})
    EXPECT_TRUE(doc[key].is_string()) << key;

  SettingsStore loaded(parent, store);
  loaded.load();
  // The one difference allowed after the round trip: the empty secret was not written, so it comes
  // back as absent.
  SettingsRecord expected = s.record;
  expected.client_secret.reset();
  EXPECT_EQ(loaded.record, expected);
}

TEST_F(SettingsTest, StoreFolderAndFileAreOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "owner-only is an access list there, checked in tests/windows/test_platform_windows.cpp";
#else
  fs::path nested = dir / "a" / "b" / "Mailvane";
  SettingsStore s(parent, nested);
  fs::create_directories(nested);
  write_text(s.ini_file, "{}");
  fs::permissions(s.ini_file, fs::perms(0644));
  fs::remove_all(dir / "a");

  // This save has to create the whole chain of folders. Each one it makes is owner-only, including
  // the intermediate one, not just the store folder itself.
  s.save();
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(s.ini_file), 0600u);

  // Replacing a file that someone opened up gives an owner-only file again.
  fs::permissions(s.ini_file, fs::perms(0644));
  s.save();
  EXPECT_EQ(mode_of(s.ini_file), 0600u);

  // A store folder that was opened up is narrowed again; the folders above it are not ours.
  fs::permissions(nested, fs::perms(0755));
  fs::permissions(dir / "a", fs::perms(0755));
  // Here both folders already exist. Save corrects the mode of the store folder but leaves its
  // parent at 0755, since that folder may be shared with other programs.
  s.save();
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
#endif
}

TEST_F(SettingsTest, FailedSaveLeavesThePreviousStateAndSaysWhy) {
  struct Case {
    const char* name;
    // Puts an obstacle in the way of the next save. The matching repair takes away whatever would
    // outlast the case, such as a limit on the whole process.
    std::function<void(SettingsStore&)> break_save;
    std::function<void()> repair;
  };
  // Root ignores folder permissions, so the failures are ones that root meets as well.
  const Case cases[] = {
#ifndef _WIN32  // Windows has no file size limit to set
      {"the disk fills up while writing (file size limit)",
       [](SettingsStore& s) {
         // Makes the document far larger than the limit of 1024 bytes set below, so the write
         // fails partway.
         s.record.block_list = std::string(8192, 'x');
         // The default action of this signal ends the process. Once it is ignored, a write past
         // the limit fails with an error that save can report. It has to be ignored before the
         // limit is set.
         std::signal(SIGXFSZ, SIG_IGN);
         // Only the soft limit is lowered. The hard one stays unlimited, so the repair can raise
         // the soft limit again without privileges.
         rlimit small{1024, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [] {
         rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &unlimited);
         // Comes after the limit is lifted; in the other order a write in between could end the
         // process.
         std::signal(SIGXFSZ, SIG_DFL);
       }},
#endif
      {"the file's place is taken by a folder",
       [](SettingsStore& s) {
         fs::remove(s.ini_file);
         fs::create_directory(s.ini_file);
         // The content makes the folder non-empty, so it cannot simply be replaced by a file or
         // removed as an empty folder.
         write_text(s.ini_file / "inside", "kept");
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    SettingsStore s(parent, store);
    // A save that succeeds comes first, so there is a previous state for the failing one to
    // preserve.
    s.save();
    c.break_save(s);
    // Taken after the obstacle is in place, so the obstacle counts as part of the state that must
    // not change.
    auto before = snapshot(store);
    try {
      s.save();
      ADD_FAILURE() << "save succeeded";
    } catch (const std::runtime_error& e) {
      std::string prefix = "Cannot save settings to " + s.ini_file.string() + ": ";
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
      EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "a reason follows";
    }
    c.repair();
    EXPECT_EQ(snapshot(store), before) << "no temporary file left, nothing changed";
  }
}

// OK with a file that is not a client configuration: the apply changes nothing at all, neither
// what runs nor the record nor the file.
TEST_F(SettingsTest, FailedApplyChangesNothing) {
  write_settings(full_file(client_file));
  SettingsStore s(parent, store);
  s.load();
  const std::string file_before = read_text(s.ini_file);
  const SettingsRecord record_before = s.record;
  // Held across the failed apply, to be compared with what the parent hands out afterwards.
  const auto guard_before = parent.settings();
  const vaneproxy::Args args_before = args;
  const vaneproxy::Params params_before = params;
  // A global of its own, outside args and params, so it needs its own check and is not covered by
  // the two copies above.
  const bool relaxation_before = vaneproxy::scope_relaxation;

  const fs::path not_a_config = dir / "notes.json";
  // Valid JSON with usable scopes but a number where the POP server's string belongs. An apply
  // that stored values while reading would already have replaced the scopes when it met the fault.
  write_text(not_a_config, R"({"installed": {"_scopes": ["a", "b"], "_pop_server": 7}})");
  SettingsRecord next = s.record;
  next.path = not_a_config.string();
  // From here on, nearly every kind of setting is changed, so that whichever part were applied
  // before the failure would show in the checks below.
  next.smtp = !next.smtp;
  next.smtp_port = 2626;
  next.pop_port = 2626;
  next.imap = !next.imap;
  next.imap_port = 2626;
  next.send_delay = 9;
  next.block_list = "x@y.example";
  next.client_id = "other-id";
  EXPECT_THROW(s.apply_and_save(next), std::runtime_error);

  EXPECT_EQ(read_text(s.ini_file), file_before);
  EXPECT_EQ(s.record, record_before);
  EXPECT_EQ(parent.settings(), guard_before) << "the guard's settings were not replaced";
  EXPECT_EQ(args.no_smtp, args_before.no_smtp);
  EXPECT_EQ(args.smtp_port, args_before.smtp_port);
  EXPECT_EQ(args.pop_port, args_before.pop_port);
  EXPECT_EQ(args.no_imap, args_before.no_imap);
  EXPECT_EQ(args.imap_port, args_before.imap_port);
  EXPECT_EQ(params.path, params_before.path);
  EXPECT_EQ(params.client_id, params_before.client_id);
  EXPECT_EQ(params.scopes, params_before.scopes);
  EXPECT_EQ(params.remote_pop_host, params_before.remote_pop_host);
  EXPECT_EQ(vaneproxy::scope_relaxation.load(), relaxation_before);
  // The snapshot is a separate way to read the parameters, so it is checked as well as params
  // itself.
  EXPECT_EQ(vaneproxy::params_snapshot()->client_id, params_before.client_id);
}

// A client configuration that has gone since the last start: the program starts all the same,
// on the built-in configuration, and says why; the record still names the file.
TEST_F(SettingsTest, MissingClientConfigurationFallsBackToTheBuiltInOne) {
  write_settings(full_file(client_file));
  fs::remove(client_file);
  SettingsStore s(parent, store);
  ASSERT_NO_THROW(s.load());
  // The load does not throw for a missing client file; this field is how the caller learns of it.
  // Compare FailedApplyChangesNothing, where a malformed file makes the apply throw.
  ASSERT_TRUE(s.client_config_problem.has_value());
  EXPECT_NE(s.client_config_problem->find(client_file.string()), std::string::npos) << *s.client_config_problem;
  // Record and params differ on purpose here. The record keeps the user's choice, while params
  // shows what is running, so a later save does not lose the path.
  EXPECT_FALSE(s.record.built_in);
  EXPECT_EQ(s.record.path, client_file.string());
  EXPECT_FALSE(params.path.has_value());
  EXPECT_EQ(params.remote_pop_host, vaneproxy::REMOTE_POP_HOST);
  // The rest of the record is in force.
  EXPECT_EQ(args.pop_port, 2110);
  EXPECT_EQ(parent.settings()->to_cc_max, 3);

  // Choosing a file that exists again clears the complaint.
  write_text(client_file, R"({"installed": {"client_id": "file-id", "client_secret": "file-secret",
      "auth_uri": "https://auth.example.test/auth", "token_uri": "https://auth.example.test/token"}})");
  // The record is unchanged; applying it again is enough to read the file anew and leave the
  // built-in configuration.
  s.apply(s.record);
  EXPECT_FALSE(s.client_config_problem.has_value());
  EXPECT_EQ(params.path, client_file.string());
}

TEST_F(SettingsTest, SendDelayIsReadWithinTheLongestCountdown) {
  // Pairs of stored and read value. Out-of-range numbers are moved to the nearest limit instead of
  // failing the load: 65 becomes the maximum and -3 becomes 0, while 7 and the maximum itself stay
  // as they are.
  const std::pair<int, int> cases[] = {{65, vaneproxy::MAX_SEND_DELAY},
                                       {vaneproxy::MAX_SEND_DELAY, vaneproxy::MAX_SEND_DELAY},
                                       {7, 7},
                                       {-3, 0}};
  for (const auto& [stored, read] : cases) {
    SCOPED_TRACE(stored);
    nlohmann::ordered_json doc = full_file(client_file);
    doc["send_delay"] = stored;
    // Decodes the text directly. No file of that name is written, so the result comes from the
    // document alone.
    EXPECT_EQ(mailvane::decode_record(doc.dump(), store / "x.json").send_delay, read);
  }
}

#if defined(__linux__)
TEST(DataFolder, FollowsTheHomeFolder) {
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(mailvane::get_datadir(), "/home/someone/.local/share");
  EXPECT_EQ(mailvane::store_dir_for(mailvane::get_datadir()),
            fs::path("/home/someone/.local/share/Mailvane"));
  // An empty data folder gives a relative path, so the store then lies under the current
  // directory.
  EXPECT_EQ(mailvane::store_dir_for(""), fs::path("Mailvane"));
  // The old pointer is only tested for null here, and the value comes from the copy. The test
  // tells a HOME that was unset from one that was empty, so each is restored as it was.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}
#endif

}  // namespace
