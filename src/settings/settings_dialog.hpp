// The Settings dialog: edits the tray controller's settings record and can authorize the entered
// address at once. It writes the record only on a successful OK; the caller applies and saves it.
#pragma once

#include <wx/collpane.h>  // not declared ahead: outside GTK the name is a macro for the generic pane
#include <wx/dialog.h>

#include <memory>
#include <optional>
#include <string>

#include "own_loop_dialog.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

class wxButton;
class wxCheckBox;
class wxPanel;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;
class wxThreadEvent;

namespace mailvane::ui {

class MainMenu;

// The address test of "Auth..." and OK: an "@", and nothing that could leave the store folder.
bool is_valid_email(const wxString& text);

// A port as typed: a whole number from 1 to 65535, else nothing.
std::optional<int> parse_port(const wxString& text);

class SettingsDialog : public OwnLoopDialog {
 public:
  SettingsDialog(MainMenu& parent, wxWindowID id, const wxString& title,
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                 long style = wxDEFAULT_DIALOG_STYLE);

  void on_text(wxCommandEvent&);
  void on_auth(wxCommandEvent&);
  void on_built_in(wxCommandEvent&);
  void on_choose(wxCommandEvent&);
  void on_browse(wxCommandEvent&);
  void on_path(wxCommandEvent&);
  void on_button_edit1(wxCommandEvent&);
  void on_button_edit2(wxCommandEvent&);
  void on_ok(wxCommandEvent&);

  MainMenu& parent;
  const bool pf_windows;

  // Page "OAuth2".
  wxTextCtrl* tc_email;
  wxButton* button_auth;
  wxCheckBox* checkbox_login_hint;
  wxRadioButton* radio_built_in;
  wxRadioButton* radio_choose;
  wxTextCtrl* tc_path;
  wxButton* button_browse;
  wxPanel* path_problem;  // why the chosen file is not in force, when it is not
  wxStaticText* problem_text;
  wxCollapsiblePane* details;
  wxTextCtrl* tc_client_id;
  wxButton* button_edit1;
  wxTextCtrl* tc_client_secret;
  wxButton* button_edit2;
  wxTextCtrl* tc_params;  // the parameters as last applied, shown only
  // Page "Listen".
  wxTextCtrl* tc_fingerprint;  // of the certificate toward the mail clients, shown only
  wxCheckBox* checkbox_smtp;
  wxTextCtrl* ic_smtp;
  wxCheckBox* checkbox_pop;
  wxTextCtrl* ic_pop;
  wxCheckBox* checkbox_imap;
  wxTextCtrl* ic_imap;
  wxRadioButton* radio_start;
  wxRadioButton* radio_stop;
  // Page "Block SMTP".
  wxSpinCtrl* to_cc_max;
  wxTextCtrl* to_cc_exclude;
  wxSpinCtrl* send_delay;
  wxCheckBox* checkbox_remove_header;
  wxCheckBox* checkbox_change_env_from;
  wxTextCtrl* block_list;

 private:
  wxWindow* build_oauth_page(wxWindow* book);
  wxWindow* build_listen_page(wxWindow* book);
  wxWindow* build_block_page(wxWindow* book);
  void fill_from_record();
  // "Edit": the field shows the record's value and may be changed until the dialog ends.
  void unmask(wxTextCtrl* field, wxButton* edit, const std::optional<std::string>& value);
  // The first of OK's checks that fails, as the message for the user; nothing when all pass.
  std::optional<wxString> refusal() const;
};

// The small window shown while an authorization waits for the browser. It ends with wxID_OK
// when the request has finished and with wxID_CANCEL when the user gives up.
class AuthWaitDialog : public OwnLoopDialog {
 public:
  explicit AuthWaitDialog(const wxIcon& icon);
  // Safe from any thread: ends the wait once the request has finished.
  void finished();

 private:
  void on_finished(wxThreadEvent&);
};

// What a sign-in that the user asked for came to: nothing when the user cancelled, else the
// message to show (the error's text, or nothing at all on success).
struct SignInOutcome {
  bool cancelled = false;
  std::optional<std::string> error;
};

// Runs the sign-in of `user` off the GUI thread while an AuthWaitDialog shows, so that the
// program stays responsive while the browser has the user, and offers a way out: Cancel stops
// the request, whose loopback listener then closes without writing anything. The request works
// on `engine`, a snapshot of the parameters in force, which an apply meanwhile does not change.
SignInOutcome sign_in_with_wait(const wxIcon& icon, vaneproxy::TokenCache& tokens,
                                std::shared_ptr<const vaneproxy::Params> engine, const std::string& user,
                                bool login_hint);

}  // namespace mailvane::ui
