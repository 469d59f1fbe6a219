// The Settings dialog on a real tray controller: its enabling rules, OK's checks and what OK
// copies, the masked client identity, the settings file written through the tray menu's handler,
// and "Auth..." against the test OAuth server with headless Chromium as the user's browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timer.h>
// After the native one, which it builds on.
#include <wx/generic/msgdlgg.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "gui_support.hpp"
#include "line_client.hpp"
#include "main_menu.hpp"
#include "peers.hpp"
#include "settings_dialog.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mailvane::SettingsRecord;
using mailvane::ui::AuthWaitDialog;
using mailvane::ui::MainMenu;
using mailvane::ui::SettingsDialog;

namespace {

constexpr const char* ALICE = "alice@example.test";
// A client configuration that OK can apply; nothing is contacted.
const nlohmann::json MINIMAL_CLIENT = {{"client_id", "test-client"},
                                       {"client_secret", "test-secret"},
                                       {"auth_uri", "https://127.0.0.1:9/auth"},
                                       {"token_uri", "https://127.0.0.1:9/token"}};

// Compared as a whole, so a vector of boxes checks the captions, the messages, their number and
// the order in which they opened.
struct Box {
  wxString caption;
  wxString message;
  bool operator==(const Box&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the caption
// and text instead of raw bytes.
void PrintTo(const Box& box, std::ostream* out) {
  *out << box.caption.utf8_string() << ": " << box.message.utf8_string();
}

// Runs `act` while a timer reads every message box that opens and answers it: a question with
// `question_reply`, anything else with OK.
std::vector<Box> boxes_during(const std::function<void()>& act, int question_reply = wxID_NO) {
  std::vector<Box> shown;
  // A modal box keeps `act` from returning, but its nested event loop still delivers timer events.
  // That is how a box gets answered while the code that opened it is waiting.
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // Only the generic message dialog is recognised, because its title and message can be read
    // back and it can be ended from code. The IsModal test skips a box that has been answered but
    // not yet destroyed, so it is not recorded twice.
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* box = dynamic_cast<wxGenericMessageDialog*>(window); box && box->IsModal()) {
        shown.push_back({box->GetTitle(), box->GetMessage()});
        // The caption alone decides the reply: a box titled "Question" gets `question_reply`, and
        // one titled "Error" or "Success" gets OK.
        box->EndModal(box->GetTitle() == "Question" ? question_reply : wxID_OK);
      }
  });
  watcher.Start(20);
  act();
  watcher.Stop();
  return shown;
}

// What the user's click or selection sends.
void click(wxWindow* control, wxEventType type = wxEVT_BUTTON) {
  // SetValue on a radio button changes the state but sends no event. The state has to change
  // first, because a handler for the event below may read which button is selected.
  if (auto* radio = dynamic_cast<wxRadioButton*>(control)) radio->SetValue(true);
  wxCommandEvent event(type, control->GetId());
  event.SetEventObject(control);
  // ProcessEvent runs the handler synchronously, so a click that opens a modal dialog returns only
  // once that dialog has ended. The event goes straight to the handler and would also reach a
  // disabled control, so tests check IsEnabled separately.
  control->GetEventHandler()->ProcessEvent(event);
}

// Tells whether something accepts connections on the loopback port by making a real connection,
// which is dropped again when the socket goes out of scope. The listener therefore sees a short
// connection without data.
bool listening(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
  return !error;
}

// Masks off the file type, so a regular file with mode 0100600 gives 0600. A path that cannot be
// examined gives -1, which equals no real mode and so fails a comparison.
int permissions(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A tray controller on a store folder that does not exist yet; each test sets the record that
// the dialog is to show.
class SettingsDialogTest : public testing::Test {
 protected:
  // The options and parameters are globals of the process, so they are reset before the controller
  // is built; otherwise values from the previous test would be in force when it starts.
  void SetUp() override {
    vaneproxy::args = vaneproxy::Args{};
    vaneproxy::params = vaneproxy::Params();
    frame_ = new wxFrame(nullptr, wxID_ANY, "hidden");
    menu = std::make_unique<MainMenu>(frame_, temp.path / "data" / "Mailvane");
  }
  // The opener goes first, since a test may have installed one that refers to its own local
  // variables, which are gone by now. Destroy only schedules a top-level window for deletion, so
  // events run for a moment to let the frame really go before the next test.
  void TearDown() override {
    vaneproxy::oauth::set_browser_opener({});
    menu->shutdown();
    menu.reset();
    frame_->Destroy();
    gui_test::pump_for(50ms);
  }

  // A reference into the current controller, not a copy: writing to it changes what the next
  // dialog shows, and it dangles once `menu` is replaced.
  SettingsRecord& record() { return menu->settings.record; }
  // What the engine reads while it serves.
  const vaneproxy::ParentSettings& engine_settings() {
    // The member keeps the snapshot alive for the returned reference. The next call replaces it,
    // so a reference from an earlier call must not be used after that.
    snapshot_ = menu->engine.settings();
    return *snapshot_;
  }
  const fs::path& ini_file() const { return menu->settings.ini_file; }

  // A client configuration file of the test's own, with a redirect port that is free.
  fs::path client_config(nlohmann::json installed) {
    // The argument was taken by value, so adding the port leaves the caller's object, such as
    // MINIMAL_CLIENT, as it was.
    installed["_redirect_port"] = redirect_port;
    const fs::path file = temp.path / "client_config.json";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is handed out.
    std::ofstream(file) << nlohmann::json{{"installed", installed}}.dump();
    return file;
  }
  void use_client_config(const fs::path& file) {
    // Works on a copy and hands it to apply, so the file choice goes through the same settings
    // object that the dialog uses instead of being written into the record behind its back.
    SettingsRecord chosen = record();
    chosen.built_in = false;
    chosen.path = file.string();
    menu->settings.apply(chosen);
  }

  // Declared before `menu` and so destroyed after it: the folder outlives the controller that
  // keeps its files there.
  TempDir temp;
  // Chosen once per test, so the configuration file and the probes with listening() speak of the
  // same port.
  int redirect_port = free_port();
  std::unique_ptr<MainMenu> menu;
  wxFrame* frame_ = nullptr;

 private:
  std::shared_ptr<const vaneproxy::ParentSettings> snapshot_;
};

// The enabled state of the three controls that depend on the address and on the choice of
// configuration.
struct Controls {
  bool path, browse, auth;
  bool operator==(const Controls&) const = default;
};

void PrintTo(const Controls& c, std::ostream* out) {
  *out << "path " << c.path << ", browse " << c.browse << ", auth " << c.auth;
}

}  // namespace

// The cases pin three rules. The path field stays enabled throughout, and Browse follows the file
// choice. Auth starts enabled when an address is stored, goes off when the choice or the path
// changes, and then comes back only when an address with @ is typed.
TEST_F(SettingsDialogTest, EnablingRulesFollowTheUsersEvents) {
  using Event = std::function<void(SettingsDialog&)>;
  // SetValue sends a text event, as typing does, so the dialog's handlers run; ChangeValue would
  // set the text silently and test nothing. Capturing the bare pointer is enough because the
  // arguments are string literals.
  auto type_email = [](const char* text) { return Event([=](SettingsDialog& d) { d.tc_email->SetValue(text); }); };
  auto type_path = [](const char* text) { return Event([=](SettingsDialog& d) { d.tc_path->SetValue(text); }); };
  const Event built_in = [](SettingsDialog& d) { click(d.radio_built_in, wxEVT_RADIOBUTTON); };
  const Event choose = [](SettingsDialog& d) { click(d.radio_choose, wxEVT_RADIOBUTTON); };
  struct Case {
    const char* name;
    const char* email;
    bool built_in;
    std::vector<Event> events;
    Controls expected;
  };
  const Case cases[] = {
      {"stored address and path, built-in", ALICE, true, {}, {true, false, true}},
      {"stored address and path, file", ALICE, false, {}, {true, true, true}},
      {"no stored address", "", true, {}, {true, false, false}},
      {"address without @ typed", ALICE, true, {type_email("alice")}, {true, false, false}},
      {"address with @ typed", "", true, {type_email("bob@x")}, {true, false, true}},
      {"Built-in clicked", ALICE, false, {built_in}, {true, false, false}},
      {"file choice clicked", ALICE, true, {choose}, {true, true, false}},
      {"path typed", ALICE, false, {type_path("/tmp/x.json")}, {true, true, false}},
      {"path typed, then address with @",
       ALICE,
       false,
       {type_path("/x"), type_email("bob@x")},
       {true, true, true}},
      {"path typed, then address without @",
       ALICE,
       false,
       {type_path("/x"), type_email("bob")},
       {true, true, false}},
      {"Built-in, then address with @", ALICE, false, {built_in, type_email("b@x")}, {true, false, true}},
  };
  // The record is filled in before the dialog is built, since the dialog takes its entries from
  // it. The stored path need not exist: OK, which checks it, is not pressed here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record().email = c.email;
    record().built_in = c.built_in;
    record().path = "/stored/path.json";
    SettingsDialog dialog(*menu, wxID_ANY, "Settings");
    for (const Event& event : c.events) event(dialog);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((Controls{dialog.tc_path->IsEnabled(), dialog.button_browse->IsEnabled(),
                        dialog.button_auth->IsEnabled()}),
              c.expected);
  }
}

// Cases with two faults fix the order of the checks: the address comes before the file and the
// listeners, the file before the listeners, and the "all unchecked" check before the port ranges.
// A refusal shows one box and leaves the record alone.
TEST_F(SettingsDialogTest, OkRefusesTheFirstFailedCheckAndKeepsTheRecord) {
  // A file that merely exists would not do: the case that chooses it expects OK to go through, so
  // its content has to be a usable client configuration.
  const fs::path existing = client_config(MINIMAL_CLIENT);
  const auto all_listeners_off = [](SettingsDialog& d) {
    for (wxCheckBox* box : {d.checkbox_smtp, d.checkbox_pop, d.checkbox_imap}) box->SetValue(false);
  };
  // SMTP, POP and IMAP: each with a port is on, on that port; each without one is off.
  const auto listen_on = [](const char* smtp, const char* pop, const char* imap) {
    return [=](SettingsDialog& d) {
      for (const auto& [box, field, port] : {std::tuple{d.checkbox_smtp, d.ic_smtp, smtp},
                                             std::tuple{d.checkbox_pop, d.ic_pop, pop},
                                             std::tuple{d.checkbox_imap, d.ic_imap, imap}}) {
        // A null port switches the listener off and leaves the port text as the record gave it, so
        // that text must still be a valid number for OK to pass.
        box->SetValue(port != nullptr);
        if (port != nullptr) field->SetValue(port);
      }
    };
  };
  struct Case {
    const char* name;
    std::function<void(SettingsDialog&)> enter;
    std::vector<wxString> messages;  // none: OK goes through
  };
  const Case cases[] = {
      {"valid entries", [](SettingsDialog&) {}, {}},
      {"empty address", [](SettingsDialog& d) { d.tc_email->SetValue(""); }, {}},
      {"address with a slash and all listeners off",
       [&](SettingsDialog& d) {
         // Both faults are entered together, so the single expected message shows that the address
         // is checked first.
         d.tc_email->SetValue("a/b@example.test");
         all_listeners_off(d);
       },
       {"Invalid email"}},
      {"address with a backslash", [](SettingsDialog& d) { d.tc_email->SetValue("a\\b@x"); }, {"Invalid email"}},
      {"address without @", [](SettingsDialog& d) { d.tc_email->SetValue("alice"); }, {"Invalid email"}},
      {"file choice with an empty path",
       [](SettingsDialog& d) {
         click(d.radio_choose, wxEVT_RADIOBUTTON);
         // With nothing entered, the message ends right after its line break, where the path would
         // stand.
         d.tc_path->SetValue("");
       },
       {"File does not exist:\n"}},
      {"file choice with a missing file and all listeners off",
       [&](SettingsDialog& d) {
         click(d.radio_choose, wxEVT_RADIOBUTTON);
         d.tc_path->SetValue("/nonexistent/config.json");
         all_listeners_off(d);
       },
       {"File does not exist:\n/nonexistent/config.json"}},
      {"file choice with an existing file",
       [&](SettingsDialog& d) {
         click(d.radio_choose, wxEVT_RADIOBUTTON);
         d.tc_path->SetValue(existing.string());
       },
       {}},
      {"all listeners off", all_listeners_off, {"SMTP, POP and IMAP are all unchecked"}},
      {"all listeners off and a bad port",
       [&](SettingsDialog& d) {
         // Port 0 is out of range as well, but the message about the listeners is expected alone.
         all_listeners_off(d);
         d.ic_imap->SetValue("0");
       },
       {"SMTP, POP and IMAP are all unchecked"}},
      {"IMAP alone", listen_on(nullptr, nullptr, "1143"), {}},
      {"SMTP alone", listen_on("2525", nullptr, nullptr), {}},
      {"IMAP on the POP port",
       listen_on("2525", "1143", "1143"),
       {"POP and IMAP cannot both listen on port 1143."}},
      {"IMAP on the SMTP port",
       listen_on("2525", nullptr, "2525"),
       {"SMTP and IMAP cannot both listen on port 2525."}},
      {"POP on the SMTP port, IMAP off",
       listen_on("2525", "2525", nullptr),
       {"SMTP and POP cannot both listen on port 2525."}},
      {"all three on one port, the first pair named",
       listen_on("2525", "2525", "2525"),
       {"SMTP and POP cannot both listen on port 2525."}},
      {"IMAP on the port of POP, which is off",
       [](SettingsDialog& d) {
         // The same port twice is a conflict only between listeners that are both on, so this
         // passes although the two fields hold equal text.
         d.checkbox_pop->SetValue(false);
         d.ic_imap->SetValue(d.ic_pop->GetValue());
       },
       {}},
      {"IMAP port pasted with letters, IMAP off",
       [](SettingsDialog& d) {
         // The range check, unlike the conflict check, also covers a listener that is off: its
         // port is stored all the same and has to be a number.
         d.checkbox_imap->SetValue(false);
         d.ic_imap->SetValue("143a");
       },
       {"The IMAP port must be a number from 1 to 65535."}},
      {"empty SMTP port",
       [](SettingsDialog& d) { d.ic_smtp->SetValue(""); },
       {"The SMTP port must be a number from 1 to 65535."}},
      {"POP port above the range",
       [](SettingsDialog& d) { d.ic_pop->SetValue("65536"); },
       {"The POP port must be a number from 1 to 65535."}},
      {"POP port 0",
       [](SettingsDialog& d) { d.ic_pop->SetValue("0"); },
       {"The POP port must be a number from 1 to 65535."}},
      {"pasted non-digits",
       [](SettingsDialog& d) { d.ic_smtp->SetValue("25x"); },
       {"The SMTP port must be a number from 1 to 65535."}},
      {"IMAP port above the range",
       [](SettingsDialog& d) { d.ic_imap->SetValue("70000"); },
       {"The IMAP port must be a number from 1 to 65535."}},
      {"ports at the edges of the range",
       [](SettingsDialog& d) {
         // 1 and 65535 are the outermost ports accepted. IMAP takes 2 so that the three stay
         // distinct and no conflict hides the result.
         d.ic_smtp->SetValue("1");
         d.ic_pop->SetValue("65535");
         d.ic_imap->SetValue("2");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that passes OK changes the record, so each one starts again from the defaults with
    // only the address set.
    record() = SettingsRecord{};
    record().email = ALICE;
    const SettingsRecord before = record();
    SettingsDialog dialog(*menu, wxID_ANY, "Settings");
    c.enter(dialog);
    // The dialog is not shown modally here. OK's handler runs directly, and the return code tells
    // whether it accepted; a new dialog's code is 0, so a refusal leaves something other than
    // wxID_OK.
    const std::vector<Box> shown = boxes_during([&] { click(dialog.FindWindow(wxID_OK)); });
    std::vector<Box> expected;
    for (const wxString& message : c.messages) expected.push_back({"Error", message});
    EXPECT_EQ(shown, expected);
    if (c.messages.empty()) {
      EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
    } else {
      EXPECT_NE(dialog.GetReturnCode(), wxID_OK);
      // Compares the entire record, so a refusal that had already copied some of the entries would
      // be caught.
      EXPECT_EQ(record(), before);
    }
  }
}

// Sets the entries directly and compares the whole record afterwards, so a field that OK forgets,
// or copies into the wrong place, shows up.
TEST_F(SettingsDialogTest, OkCopiesEveryEntryIntoTheRecord) {
  const fs::path config = client_config(MINIMAL_CLIENT);
  record().email = ALICE;
  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  dialog.tc_email->SetValue("bob@example.test");
  dialog.checkbox_login_hint->SetValue(true);
  click(dialog.radio_choose, wxEVT_RADIOBUTTON);
  dialog.tc_path->SetValue(config.string());
  // The listener goes off but still gets a new port below: the two are stored independently, and
  // 2525 must survive for when SMTP is switched on again.
  dialog.checkbox_smtp->SetValue(false);
  dialog.ic_smtp->SetValue("2525");
  dialog.ic_pop->SetValue("1110");
  dialog.checkbox_imap->SetValue(false);
  dialog.ic_imap->SetValue("1143");
  dialog.radio_start->SetValue(true);
  dialog.to_cc_max->SetValue(7);
  dialog.to_cc_exclude->SetValue("example.test");
  dialog.send_delay->SetValue(12);
  dialog.checkbox_remove_header->SetValue(true);
  dialog.checkbox_change_env_from->SetValue(true);
  dialog.block_list->SetValue("@spam.test\nbad@example.test");
  EXPECT_TRUE(boxes_during([&] { click(dialog.FindWindow(wxID_OK)); }).empty());

  // Starts from a default record, so the fields not set below, such as `pop` and the client
  // identity, are expected to keep their defaults.
  SettingsRecord expected;
  expected.email = "bob@example.test";
  expected.login_hint = true;
  expected.built_in = false;
  expected.path = config.string();
  expected.smtp = false;
  expected.smtp_port = 2525;
  expected.pop_port = 1110;
  expected.imap = false;
  expected.imap_port = 1143;
  expected.start_init = true;
  expected.to_cc_max = 7;
  expected.to_cc_exclude = "example.test";
  expected.send_delay = 12;
  expected.remove_header = true;
  expected.change_env_from = true;
  expected.block_list = "@spam.test\nbad@example.test";
  EXPECT_EQ(record(), expected);
}

// A stored identity has three states: absent, empty and filled. Without "Edit" the stored state is
// kept exactly; after it the field's text is saved, so an absent value becomes an empty one.
TEST_F(SettingsDialogTest, ClientIdentityIsMaskedUntilEditAndKeptWithoutIt) {
  const std::string id40(40, 'i');
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool edit;
    // Null and "" differ: null leaves the text that "Edit" put there, while "" clears it, which
    // saves an empty identity.
    const char* typed;  // after "Edit"; null: left as "Edit" put it
    wxString shown;     // before "Edit"
    wxString editable;  // after "Edit"
    std::optional<std::string> saved;
  };
  // The mask has as many stars as the stored value has characters, so "old" shows as "***". In the
  // rows without Edit the `editable` column is not looked at.
  const Case cases[] = {
      {"40 characters, no Edit", id40, false, nullptr, wxString('*', 40), "", id40},
      {"40 characters, Edit", id40, true, nullptr, wxString('*', 40), id40, id40},
      {"Edit and cleared", id40, true, "", wxString('*', 40), id40, ""},
      {"Edit and replaced", "old", true, "new-id", "***", "old", "new-id"},
      {"empty", "", true, nullptr, "", "", ""},
      {"absent, no Edit", std::nullopt, false, nullptr, "", "", std::nullopt},
      {"absent, Edit", std::nullopt, true, nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identifier and the secret get the same value, so one table covers both fields and both
    // are expected to be saved alike.
    record().client_id = c.stored;
    record().client_secret = c.stored;
    SettingsDialog dialog(*menu, wxID_ANY, "Settings");
    struct Field {
      wxTextCtrl* text;
      wxButton* edit;
      std::optional<std::string>& saved;
    };
    for (Field field : {Field{dialog.tc_client_id, dialog.button_edit1, record().client_id},
                        Field{dialog.tc_client_secret, dialog.button_edit2, record().client_secret}}) {
      EXPECT_EQ(field.text->GetValue(), c.shown);
      EXPECT_FALSE(field.text->IsEnabled());
      // Leaves the field disabled and still showing the mask. OK must then keep the stored value
      // and not save the stars.
      if (!c.edit) continue;
      // "Edit" swaps the mask for the stored value, unlocks the field and disables its own button,
      // so it cannot put the stored text back over what the user has typed.
      click(field.edit);
      EXPECT_TRUE(field.text->IsEnabled());
      EXPECT_FALSE(field.edit->IsEnabled());
      EXPECT_EQ(field.text->GetValue(), c.editable);
      if (c.typed) field.text->SetValue(c.typed);
    }
    // The secret is never shown, not even after "Edit".
    EXPECT_TRUE(dialog.tc_client_secret->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(boxes_during([&] { click(dialog.FindWindow(wxID_OK)); }).empty());
    EXPECT_EQ(record().client_id, c.saved);
    EXPECT_EQ(record().client_secret, c.saved);
  }
}

// Three different ports and a mix of on and off make sure that no row passes by showing the values
// of another.
TEST_F(SettingsDialogTest, ListenPageShowsEachListenerOfTheRecord) {
  record().smtp = false;
  record().smtp_port = 2525;
  record().pop = true;
  record().pop_port = 1110;
  record().imap = false;
  record().imap_port = 1143;
  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  struct Row {
    wxCheckBox* box;
    wxTextCtrl* port;
    const char* label;
    bool on;
    const char* shown;
  };
  for (const Row& row : {Row{dialog.checkbox_smtp, dialog.ic_smtp, "SMTP", false, "2525"},
                         Row{dialog.checkbox_pop, dialog.ic_pop, "POP", true, "1110"},
                         Row{dialog.checkbox_imap, dialog.ic_imap, "IMAP", false, "1143"}}) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.box->GetLabel(), row.label);
    EXPECT_EQ(row.box->GetValue(), row.on);
    EXPECT_EQ(row.port->GetValue(), row.shown);
    // Also the port of a listener that is off stays editable: OK checks it all the same.
    EXPECT_TRUE(row.port->IsEnabled());
  }
}

// The fingerprint a mail client may be given, of the certificate the proxies use toward it.
TEST_F(SettingsDialogTest, ListenPageShowsTheCertificateFingerprint) {
  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  // Uses the same store folder as the dialog, so this must give the certificate that the dialog
  // has already read or made; a newly made one would have another fingerprint.
  const auto certificate = vaneproxy::load_or_make_local_certificate(menu->settings.store_dir);
  EXPECT_EQ(dialog.tc_fingerprint->GetValue(), vaneproxy::sha256_fingerprint(certificate));
  EXPECT_EQ(dialog.tc_fingerprint->GetValue().length(), 95u);  // 32 bytes, "AB:" each, less one colon
  EXPECT_FALSE(dialog.tc_fingerprint->IsEditable());
}

TEST_F(SettingsDialogTest, SpinControlsHoldTheirRanges) {
  // Both values lie beyond their ranges: 500 against a maximum of 100, and 99 against
  // MAX_SEND_DELAY. The last check holds only while that constant is not above 99.
  record().to_cc_max = 500;
  record().send_delay = 99;
  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  EXPECT_EQ(dialog.to_cc_max->GetMin(), 0);
  EXPECT_EQ(dialog.to_cc_max->GetMax(), 100);
  EXPECT_EQ(dialog.send_delay->GetMin(), 0);
  EXPECT_EQ(dialog.send_delay->GetMax(), vaneproxy::MAX_SEND_DELAY);
  // A stored value beyond the range is shown, and saved, as the nearest one the range holds.
  EXPECT_EQ(dialog.to_cc_max->GetValue(), 100);
  EXPECT_EQ(dialog.send_delay->GetValue(), vaneproxy::MAX_SEND_DELAY);
}

namespace {

// Ends the Settings dialog that the tray menu's handler shows, as the user would: `enter`
// changes the entries, then the button `id` is pressed.
void answer_settings(const std::function<void(SettingsDialog&)>& enter, int id, wxTimer& watcher) {
  // Captures by value, because the handler runs after this function has returned. The timer
  // belongs to the caller for the same reason, and the caller has to stop it.
  watcher.Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<SettingsDialog*>(window); dialog && dialog->IsModal()) {
        enter(*dialog);
        click(dialog->FindWindow(id));
      }
  });
  watcher.Start(20);
}

}  // namespace

TEST_F(SettingsDialogTest, OkWritesTheSettingsFileAndCancelWritesNothing) {
  const auto change = [](SettingsDialog& d) {
    d.send_delay->SetValue(12);
    // "Edit" has to come first: without it OK keeps the stored identity whatever the field's text
    // is.
    click(d.button_edit1);
    d.tc_client_id->SetValue("my-client");
  };
  // The last key is client_id because the test enters one. The client secret stays absent from the
  // record, and an absent value gets no key in the file.
  const std::vector<std::string> keys_in_order = {
      "email",      "login_hint", "built_in",      "path",       "smtp",          "smtp_port",
      "pop",        "pop_port",   "imap",          "imap_port",  "start_init",    "to_cc_max",
      "to_cc_exclude", "send_delay", "remove_header", "change_env_from", "block_list", "client_id"};
  struct Case {
    const char* name;
    int button;
  };
  // Cancel runs first on purpose: both cases share one controller and folder, and after OK the
  // file would exist and the record would have changed.
  for (const Case c : {Case{"Cancel", wxID_CANCEL}, Case{"OK", wxID_OK}}) {
    SCOPED_TRACE(c.name);
    const SettingsRecord before = record();
    wxTimer watcher;
    answer_settings(change, c.button, watcher);
    wxCommandEvent event(wxEVT_MENU, wxID_SETUP);
    // on_settings returns only when its dialog has closed. Two timers work meanwhile: `watcher`
    // fills in and ends the dialog, and the one in boxes_during would record any message box.
    EXPECT_TRUE(boxes_during([&] { menu->on_settings(event); }).empty());
    watcher.Stop();
    if (c.button == wxID_CANCEL) {
      EXPECT_FALSE(fs::exists(ini_file()));
      EXPECT_EQ(record(), before);
      // 5 is the delay the engine started with, so the 12 that was typed before Cancel has not
      // reached it.
      EXPECT_EQ(engine_settings().send_delay, 5);
      continue;
    }
    // Applied: the engine's snapshot has the new values.
    EXPECT_EQ(engine_settings().send_delay, 12);
    EXPECT_EQ(vaneproxy::params.client_id, "my-client");
    // Saved, owner-only, in a folder created with its parents.
    ASSERT_TRUE(fs::exists(ini_file()));
    EXPECT_EQ(permissions(ini_file()), 0600);
    std::ifstream in(ini_file());
    // The ordered variant keeps the keys as they stand in the file; plain nlohmann::json would
    // sort them and the comparison of the order would mean nothing.
    const auto saved = nlohmann::ordered_json::parse(in);
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, keys_in_order);
    EXPECT_EQ(saved["send_delay"], 12);
    EXPECT_EQ(saved["client_id"], "my-client");
  }
}

// OK with a file that is not a client configuration: the dialog says why and stays open with
// the entries; nothing is applied or written. The user then cancels.
TEST_F(SettingsDialogTest, ApplyThatFailsShowsItsCauseKeepsTheDialogAndChangesNothing) {
  const fs::path broken = temp.path / "broken.json";
  std::ofstream(broken) << "not a client configuration";
  const SettingsRecord before = record();
  // Holding the pointer keeps the old snapshot alive, so its address cannot be reused. Equal
  // pointers at the end then prove that the engine still has this very snapshot.
  const auto guard_before = menu->engine.settings();
  int seen_open = 0;
  wxString path_after_failure;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<SettingsDialog*>(window); dialog && dialog->IsModal()) {
        // The first tick makes the entries and presses OK. Another tick finds the dialog modal
        // only if OK did not close it; it reads the path and cancels. The count therefore ends at
        // 2, and would be 1 had OK gone through.
        if (seen_open++ == 0) {
          click(dialog->radio_choose, wxEVT_RADIOBUTTON);
          dialog->tc_path->SetValue(broken.string());
          dialog->send_delay->SetValue(17);
          click(dialog->FindWindow(wxID_OK));
        } else {
          path_after_failure = dialog->tc_path->GetValue();
          click(dialog->FindWindow(wxID_CANCEL));
        }
      }
  });
  watcher.Start(20);
  wxCommandEvent event(wxEVT_MENU, wxID_SETUP);
  // The error box is answered by the timer inside boxes_during, which lets the OK handler finish
  // and return to the open dialog.
  const std::vector<Box> shown = boxes_during([&] { menu->on_settings(event); });
  watcher.Stop();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_NE(shown[0].message.Find("broken.json\" is not JSON"), wxNOT_FOUND) << shown[0].message;
  EXPECT_EQ(seen_open, 2) << "the dialog stayed open after the failure";
  EXPECT_EQ(path_after_failure, broken.string()) << "with the user's entries";
  EXPECT_FALSE(fs::exists(ini_file()));
  EXPECT_EQ(record(), before);
  EXPECT_EQ(menu->engine.settings(), guard_before);
  EXPECT_NE(vaneproxy::params.path, std::optional<std::string>(broken.string()));
}

// The settings file names a client configuration that has gone: the program starts on the
// built-in one, says so once it is up, and the dialog shows which file failed.
TEST_F(SettingsDialogTest, StartsWhenTheChosenClientConfigurationHasGone) {
  // The fixture's controller is taken down before another is built on a different store folder.
  // The new one goes into the same member, so TearDown shuts it down as usual.
  menu->shutdown();
  menu.reset();
  const fs::path store = temp.path / "gone" / "Mailvane";
  const fs::path missing = temp.path / "moved_away.json";
  SettingsRecord stored;
  stored.built_in = false;
  stored.path = missing.string();
  // Opening a file for writing does not create its folders, so the store folder has to be there
  // first.
  fs::create_directories(store);
  std::ofstream(store / mailvane::INI_FILE_NAME) << mailvane::encode_record(stored);

  std::vector<Box> shown = boxes_during([&] {
    menu = std::make_unique<MainMenu>(frame_, store);
    // The events run inside boxes_during, so a box that opens only after the constructor has
    // returned is still recorded and answered. It has to begin opening within these 200 ms.
    gui_test::pump_for(200ms);
  });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_NE(shown[0].message.Find("moved_away.json"), wxNOT_FOUND) << shown[0].message;
  EXPECT_FALSE(vaneproxy::params.path.has_value()) << "the built-in configuration serves";

  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  // The dialog shows the choice in the record, not the configuration in use: the record still
  // names the missing file, so the user can correct it.
  EXPECT_TRUE(dialog.radio_choose->GetValue());
  EXPECT_EQ(dialog.tc_path->GetValue(), missing.string());
  EXPECT_TRUE(dialog.path_problem->IsShown());
  EXPECT_NE(dialog.problem_text->GetLabel().Find("moved_away.json"), wxNOT_FOUND);
}

TEST_F(SettingsDialogTest, AuthWithTheBrowserThenKeepsAValidTokenWhenResetIsRefused) {
  Peers peers({.mail = false});
  // Set before the login starts, so that the connection to the test server can be verified against
  // the test's own certificate authority.
  vaneproxy::args.ca_file = peers.ca_file();
  std::ifstream in(peers.client_config());
  // Only the inner "installed" object is passed on, as client_config wraps it again and adds this
  // test's redirect port.
  use_client_config(client_config(nlohmann::json::parse(in)["installed"]));

  // The user's browser is headless Chromium, started off the GUI thread like a real one.
  std::mutex mutex;
  // The mutex guards these three variables, which the thread that calls the opener and the browser
  // threads both touch.
  std::vector<std::thread> browsers;
  std::vector<int> statuses;
  bool opened_on_gui_thread = false;
  vaneproxy::oauth::set_browser_opener([&](const std::string& url, std::stop_token) {
    std::lock_guard lock(mutex);
    opened_on_gui_thread = opened_on_gui_thread || wxIsMainThread();
    // The address is copied because the opener's parameter may be gone while the thread still
    // runs. The rest is captured by reference, so the thread must be joined before the test's
    // variables go.
    browsers.emplace_back([&, url] {
      const int status = peers.authorize(url, {"--browser"});
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
    return true;
  });
  record().email = ALICE;
  const SettingsRecord before = record();
  SettingsDialog dialog(*menu, wxID_ANY, "Settings");
  const std::vector<Box> success = {{"Success", "Authorization was successful"}};

  EXPECT_EQ(boxes_during([&] { click(dialog.button_auth); }), success);
  // Joining first makes sure that the browser's status has been stored and lets it be read without
  // the lock. The joined threads stay in the vector, so its size still counts the browsers
  // started.
  for (auto& browser : browsers) browser.join();
  EXPECT_EQ(statuses, std::vector<int>{0});
  EXPECT_FALSE(opened_on_gui_thread);
  const fs::path token_file = vaneproxy::params.get_token_file(ALICE);
  EXPECT_EQ(token_file.parent_path(), menu->settings.store_dir);
  EXPECT_EQ(permissions(token_file), 0600);
  EXPECT_EQ(permissions(menu->settings.store_dir), 0700);

  // With a valid token, "No" to the reset gives success at once: no browser, no new file.
  std::ifstream token_in(token_file);
  const std::string token_before{std::istreambuf_iterator<char>(token_in), {}};
  const std::vector<Box> question_then_success = {{"Question", "Reset auth-token?"}, success[0]};
  // The question comes up because a token now exists. The answer "No" must lead straight to the
  // success box, in this order.
  EXPECT_EQ(boxes_during([&] { click(dialog.button_auth); }, wxID_NO), question_then_success);
  // Still the one browser from the first login, so no second one was opened.
  EXPECT_EQ(browsers.size(), 1u);
  std::ifstream token_again(token_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(token_again), {}), token_before);
  // Auth works with the entries of the dialog but does not store them; only OK changes the record.
  EXPECT_EQ(record(), before);
}

TEST_F(SettingsDialogTest, CancelWhileTheBrowserNeverAnswersEndsAtOnceAndWritesNothing) {
  // Nothing is ever contacted: the browser takes the address and never comes back.
  use_client_config(client_config({{"client_id", "test-client"},
                                   {"client_secret", "test-secret"},
                                   {"auth_uri", "https://127.0.0.1:9/auth"},
                                   {"token_uri", "https://127.0.0.1:9/token"}}));
  // A launcher that keeps running is still being judged (did it fail at once?) for its first
  // seconds: Cancel must not wait for that either.
  const fs::path slow_launcher = temp.path / "slow-launcher";
  // exec replaces the shell, so the launched process is itself the one that sleeps. Five seconds
  // is ten times the limit checked below, so waiting for it would be noticed. The stream is closed
  // at once, since Linux refuses to run a file that is still open for writing.
  std::ofstream(slow_launcher) << "#!/bin/sh\nexec sleep 5\n";
  fs::permissions(slow_launcher, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool real_launcher;
  };
  for (const Case c : {Case{"the browser took the address", false}, Case{"the launcher is being judged", true}}) {
    SCOPED_TRACE(c.name);
    if (c.real_launcher) {
      // With an empty opener the program launches the browser itself, and BROWSER points it to the
      // slow script.
      setenv("BROWSER", slow_launcher.c_str(), 1);
      vaneproxy::oauth::set_browser_opener({});
    } else {
      vaneproxy::oauth::set_browser_opener([](const std::string&, std::stop_token) { return true; });
    }
    record().email = ALICE;
    const SettingsRecord before = record();
    SettingsDialog dialog(*menu, wxID_ANY, "Settings");

    // The default value, the clock's epoch, stands for "not cancelled yet": it makes the timer
    // press Cancel only once and lets the test see whether it was pressed.
    std::chrono::steady_clock::time_point cancelled;
    wxTimer user;
    // Waits until the dialog is modal and the redirect port accepts a connection, so Cancel comes
    // while the login is really under way and not before it has begun. The port is probed only
    // when the dialog is there.
    user.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      for (wxWindow* window : wxTopLevelWindows)
        if (auto* waiting = dynamic_cast<AuthWaitDialog*>(window);
            waiting && waiting->IsModal() && listening(redirect_port) && cancelled == decltype(cancelled){}) {
          // Taken before the click, so the time the Cancel handler itself needs counts towards the
          // limit.
          cancelled = std::chrono::steady_clock::now();
          click(waiting->FindWindow(wxID_CANCEL));
        }
    });
    user.Start(50);
    const std::vector<Box> shown = boxes_during([&] { click(dialog.button_auth); });
    const auto ended = std::chrono::steady_clock::now();
    user.Stop();
    // The environment belongs to the process, so the variable is removed before it can affect a
    // later test.
    unsetenv("BROWSER");

    // Stops here if Cancel was never pressed, as the time measured from the epoch would say
    // nothing.
    ASSERT_NE(cancelled, decltype(cancelled){});
    EXPECT_LT(ended - cancelled, 500ms);
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(fs::exists(vaneproxy::params.get_token_file(ALICE)));
    EXPECT_EQ(record(), before);
    // The login has to release its port when it is cancelled. The second case listens on the same
    // one and its timer would otherwise find the listener of the first.
    EXPECT_FALSE(listening(redirect_port));
  }
}
