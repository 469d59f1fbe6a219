/*
 * Edits a copy of the stored settings in three notebook pages and runs the browser sign-in. The
 * constructor builds the pages, which create the controls, and only then fills them from the
 * parent's record. On OK, refusal() checks the entries first; on_ok() then copies them into a new
 * record and has it applied and saved before the dialog ends. "Auth..." works apart from OK: it
 * uses the configuration already in force and the address now in the field, and waits in a second
 * modal dialog while a thread asks for the token.
 */
#include "settings_dialog.hpp"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/collpane.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>
// After the native one, which it builds on.
#include <wx/generic/msgdlgg.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

#include "app.hpp"
#include "main_menu.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/platform/private_file.hpp"

namespace mailvane::ui {
namespace {

namespace fs = std::filesystem;

// Carries the end of the token request from its thread to the GUI thread: finished() queues it,
// and on_finished() receives it.
wxDEFINE_EVENT(AUTH_FINISHED_EVENT, wxThreadEvent);

constexpr int MAX_PORT = 65535;

std::string utf8(const wxString& text) {
  return text.utf8_string();
}

// Text that is not valid UTF-8 comes out as an empty string, not as an error.
wxString from_utf8(const std::string& text) {
  return wxString::FromUTF8(text);
}


// Returns a button id such as wxID_YES, not the wxYES flag that wxMessageBox() would return, so
// callers must compare with the ids.
int answer(const wxString& message, const wxString& caption, long style) {
  // The toolkit's own box, so that a program that has to quit can end it.
  return wxGenericMessageDialog(nullptr, message, caption, style).ShowModal();
}

wxSizer* row() {
  return new wxBoxSizer(wxHORIZONTAL);
}

// One row of the "Listen" page with the record's fields it edits, so that filling, checking and
// copying treat every listener alike.
struct Listener {
  // Untranslated, and put as it is into the messages of refusal().
  const char* name;
  wxCheckBox* box;
  wxTextCtrl* port;
  // Pointers to members, so that one loop can read or write the matching field of whichever record
  // it holds, as in `record.*listener.on`.
  bool SettingsRecord::*on;
  int SettingsRecord::*port_number;
};

// Copies the control pointers out of the dialog, so build_listen_page() must have run before. The
// order here is also the order in which refusal() looks at the listeners and names them.
std::array<Listener, 3> listeners(const SettingsDialog& d) {
  return {{{"SMTP", d.checkbox_smtp, d.ic_smtp, &SettingsRecord::smtp, &SettingsRecord::smtp_port},
           {"POP", d.checkbox_pop, d.ic_pop, &SettingsRecord::pop, &SettingsRecord::pop_port},
           {"IMAP", d.checkbox_imap, d.ic_imap, &SettingsRecord::imap, &SettingsRecord::imap_port}}};
}

}  // namespace

// A coarse test, not a check of address syntax: "a/b@c" fails for its slash, while a lone "@"
// passes. on_auth() hands the address to get_token_file() to get a file path, so path separators
// are kept out. Empty text fails as well; refusal() allows an empty address before it asks here.
bool is_valid_email(const wxString& text) {
  return text.Contains("@") && !text.Contains("/") && !text.Contains("\\");
}

// Accepts decimal digits that fill the whole text. "25x" fails because parsing stops before the
// end, and " 25" or "+25" because from_chars skips neither blanks nor a plus sign. "-5" and
// "70000" parse but fall outside the range, a number too large for an int sets `error`, and "0143"
// gives 143.
std::optional<int> parse_port(const wxString& text) {
  const std::string digits = utf8(text);
  int port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port < 1 || port > MAX_PORT) return std::nullopt;
  return port;
}

SettingsDialog::SettingsDialog(MainMenu& parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style)
    : OwnLoopDialog(nullptr, id, title, pos, size, style), parent(parent), pf_windows(parent.pf_windows) {
  SetIcon(parent.icon);

  auto* book = new wxNotebook(this, wxID_ANY);
  book->AddPage(build_oauth_page(book), _("OAuth2"));
  book->AddPage(build_listen_page(book), _("Listen"));
  book->AddPage(build_block_page(book), _("Block SMTP"));

  auto* buttons = row();
  auto* ok = new wxButton(this, wxID_OK, _("OK"));
  auto* cancel = new wxButton(this, wxID_CANCEL, _("Cancel"));
  // Each platform puts the affirmative button where its users look for it.
  wxButton* first = pf_windows ? ok : cancel;
  wxButton* second = pf_windows ? cancel : ok;
  buttons->Add(first, 0, wxLEFT, 5);
  buttons->Add(second, 0, wxLEFT | wxRIGHT, 5);
  // On the dialog, ahead of the toolkit's own OK handling, which would end it unchecked.
  Bind(wxEVT_BUTTON, &SettingsDialog::on_ok, this, wxID_OK);

  auto* main = new wxBoxSizer(wxVERTICAL);
  main->Add(book, 1, wxEXPAND | wxLEFT | wxTOP | wxRIGHT, 8);
  main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 8);
  SetSizerAndFit(main);
  Centre(wxBOTH);

  // Uses controls from all three pages, so it has to come after the build functions.
  fill_from_record();
  // Only now: filling in the stored path must not disable "Auth...".
  tc_path->Bind(wxEVT_TEXT, &SettingsDialog::on_path, this);
}

// The panel and its controls belong to their parent windows, which destroy them; the members set
// here are plain pointers that stay usable as long as the dialog lives.
wxWindow* SettingsDialog::build_oauth_page(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  sizer->Add(new wxStaticText(page, wxID_ANY, _("Your email:")), 0, wxLEFT | wxTOP, 10);
  auto* email_row = row();
  tc_email = new wxTextCtrl(page, wxID_ANY);
  tc_email->SetMinSize(FromDIP(wxSize(250, -1)));
  tc_email->SetToolTip(_("Please don't input group-address!"));
  // Bound before the page is filled, unlike the handler of tc_path: fill_from_record() relies on
  // this event to set the first state of "Auth...".
  tc_email->Bind(wxEVT_TEXT, &SettingsDialog::on_text, this);
  button_auth = new wxButton(page, wxID_ANY, _("Auth..."));
  button_auth->Bind(wxEVT_BUTTON, &SettingsDialog::on_auth, this);
  email_row->Add(tc_email, 1);
  email_row->Add(button_auth, 0, wxLEFT, 5);
  sizer->Add(email_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  sizer->AddSpacer(5);
  checkbox_login_hint = new wxCheckBox(page, wxID_ANY, _("Send login_hint"));
  sizer->Add(checkbox_login_hint, 0, wxALIGN_RIGHT | wxRIGHT, 85);

  sizer->Add(new wxStaticText(page, wxID_ANY, _("Secret File:")), 0, wxLEFT | wxTOP, 10);
  sizer->AddSpacer(5);
  // wxRB_GROUP opens a group, and radio_choose, the next radio button made without that flag,
  // joins it. A radio button created between the two would join it as well.
  radio_built_in =
      new wxRadioButton(page, wxID_ANY, _("Built-in"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  radio_built_in->Bind(wxEVT_RADIOBUTTON, &SettingsDialog::on_built_in, this);
  sizer->Add(radio_built_in, 0, wxLEFT, 10);
  sizer->AddSpacer(5);
  auto* path_row = row();
  radio_choose = new wxRadioButton(page, wxID_ANY, wxEmptyString);
  radio_choose->Bind(wxEVT_RADIOBUTTON, &SettingsDialog::on_choose, this);
  tc_path = new wxTextCtrl(page, wxID_ANY);
  button_browse = new wxButton(page, wxID_ANY, _("Browse..."));
  button_browse->Bind(wxEVT_BUTTON, &SettingsDialog::on_browse, this);
  path_row->Add(radio_choose);
  path_row->Add(tc_path, 1);
  path_row->Add(button_browse, 0, wxLEFT, 5);
  sizer->Add(path_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  // Shown when the chosen file could not be read at start: the built-in configuration serves
  // meanwhile. An icon and the theme's text colour, readable on light and dark themes alike.
  path_problem = new wxPanel(page);
  auto* problem_row = row();
  problem_row->Add(new wxStaticBitmap(path_problem, wxID_ANY, wxArtProvider::GetBitmapBundle(wxART_WARNING, wxART_MENU)),
                   0, wxALIGN_TOP | wxRIGHT, 5);
  problem_text = new wxStaticText(path_problem, wxID_ANY, wxEmptyString);
  problem_row->Add(problem_text, 1);
  path_problem->SetSizer(problem_row);
  // Stays hidden unless fill_from_record() finds a problem with the client configuration.
  path_problem->Hide();
  sizer->Add(path_problem, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

  details = new wxCollapsiblePane(page, wxID_ANY, _("Details"), wxDefaultPosition, wxDefaultSize,
                                  wxCP_DEFAULT_STYLE);
  // A collapsible pane shows and hides the children of its inner window, so the controls below
  // take `pane` as parent, not `details`.
  wxWindow* pane = details->GetPane();
  auto* inner = new wxBoxSizer(wxVERTICAL);
  // A label, then the field, disabled until its "Edit" button is pressed.
  auto identity_field = [&](const wxString& label, int label_top, long style,
                            void (SettingsDialog::*on_edit)(wxCommandEvent&)) {
    inner->Add(new wxStaticText(pane, wxID_ANY, label), 0, wxTOP, label_top);
    auto* line = row();
    auto* field = new wxTextCtrl(pane, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style);
    // The enabled state is also a marker: on_ok() takes the text of such a field only when it is
    // enabled, that is, after unmask(). Enabling it elsewhere would let the asterisks be stored as
    // the identity.
    field->Disable();
    auto* edit = new wxButton(pane, wxID_ANY, _("Edit"));
    edit->Bind(wxEVT_BUTTON, on_edit, this);
    line->Add(field, 1);
    line->Add(edit, 0, wxLEFT, 5);
    inner->Add(line, 0, wxEXPAND);
    return std::pair{field, edit};
  };
  std::tie(tc_client_id, button_edit1) = identity_field(_("Client ID:"), 0, 0, &SettingsDialog::on_button_edit1);
  // A password field: once "Edit" has put the stored secret in, it is still not shown.
  std::tie(tc_client_secret, button_edit2) =
      identity_field(_("Client Secret:"), 10, wxTE_PASSWORD, &SettingsDialog::on_button_edit2);
  inner->Add(new wxStaticText(pane, wxID_ANY, _("Parameters:")), 0, wxTOP, 10);
  tc_params = new wxTextCtrl(pane, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
  tc_params->SetMinSize(FromDIP(wxSize(-1, 68)));
  inner->Add(tc_params, 1, wxEXPAND);
  pane->SetSizer(inner);
  sizer->Add(details, 1, wxEXPAND | wxALL, 10);

  page->SetSizer(sizer);
  return page;
}

wxWindow* SettingsDialog::build_listen_page(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto port_field = [this, page] {
    auto* field = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(64, -1)), wxTE_RIGHT,
                                 wxTextValidator(wxFILTER_DIGITS));
    // The validator lets only digits be typed and this caps their count; the range is left to
    // parse_port(). So "70000" can be entered here and is refused on OK.
    field->SetMaxLength(8);
    field->SetMaxSize(FromDIP(wxSize(64, -1)));
    return field;
  };
  // Adds its row at the end of the page, so the order of the calls is the order on screen.
  auto listener_row = [&](wxCheckBox* box, wxTextCtrl* port) {
    auto* line = row();
    line->Add(box);
    line->Add(new wxStaticText(page, wxID_ANY, _("Port")), 0, wxLEFT, 10);
    line->Add(port, 0, wxLEFT, 5);
    sizer->Add(line, 0, wxEXPAND | wxLEFT | wxTOP, 10);
  };
  checkbox_smtp = new wxCheckBox(page, wxID_ANY, _("SMTP"));
  ic_smtp = port_field();
  listener_row(checkbox_smtp, ic_smtp);
  // As wide as "SMTP", so that the "Port" labels line up.
  checkbox_pop = new wxCheckBox(page, wxID_ANY, _("POP"), wxDefaultPosition, checkbox_smtp->GetSize());
  ic_pop = port_field();
  listener_row(checkbox_pop, ic_pop);
  checkbox_imap = new wxCheckBox(page, wxID_ANY, _("IMAP"), wxDefaultPosition, checkbox_smtp->GetSize());
  ic_imap = port_field();
  listener_row(checkbox_imap, ic_imap);

  sizer->Add(new wxStaticText(page, wxID_ANY, _("Initial State:")), 0, wxLEFT | wxTOP, 10);
  auto* state_row = row();
  // Starts a group of its own, which radio_stop joins.
  radio_start = new wxRadioButton(page, wxID_ANY, _("Start"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  radio_stop = new wxRadioButton(page, wxID_ANY, _("Stop"));
  state_row->Add(radio_start, 0, wxLEFT, 55);
  state_row->Add(radio_stop, 0, wxLEFT, 5);
  sizer->Add(state_row, 0, wxTOP, 5);

  // What a mail client that uses STARTTLS or STLS toward the proxy may be told to trust.
  sizer->Add(new wxStaticText(page, wxID_ANY, _("TLS certificate, SHA-256 fingerprint:")), 0, wxLEFT | wxTOP, 10);
  // Wrapped, not cut: the whole fingerprint is seen, and copied as one line.
  tc_fingerprint = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(-1, 52)),
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_NO_VSCROLL | wxTE_CHARWRAP);
  // Runs while the dialog is being built, where an exception would keep it from opening. A failure
  // therefore shows its cause in the field in place of the fingerprint, and the other settings
  // stay reachable.
  try {
    const vaneproxy::LocalCertificate certificate = vaneproxy::load_or_make_local_certificate(parent.settings.store_dir);
    tc_fingerprint->ChangeValue(from_utf8(vaneproxy::sha256_fingerprint(certificate)));
    tc_fingerprint->SetToolTip(from_utf8(certificate.cert_file.string()));
  } catch (const std::exception& e) {
    tc_fingerprint->ChangeValue(from_utf8(e.what()));
  }
  sizer->Add(tc_fingerprint, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

  page->SetSizer(sizer);
  return page;
}

wxWindow* SettingsDialog::build_block_page(wxWindow* book) {
  auto* page = new wxPanel(book);
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  auto* count_row = row();
  // The spin controls on this page hold their values within the given range, here 0 to 100, which
  // is why refusal() has no check for them.
  to_cc_max = new wxSpinCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                             0, 100);
  to_cc_exclude = new wxTextCtrl(page, wxID_ANY);
  count_row->Add(new wxStaticText(page, wxID_ANY, _("To+Cc Max")), 0, wxLEFT, 0);
  count_row->Add(to_cc_max, 0, wxLEFT, 5);
  count_row->Add(new wxStaticText(page, wxID_ANY, _("Exclude")), 0, wxLEFT, 10);
  count_row->Add(to_cc_exclude, 1, wxLEFT, 5);
  sizer->Add(count_row, 0, wxEXPAND | wxALL, 10);

  auto* delay_row = row();
  send_delay =
      new wxSpinCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0,
                     vaneproxy::MAX_SEND_DELAY);
  delay_row->Add(new wxStaticText(page, wxID_ANY, _("Send Delay")), 0, wxLEFT, 0);
  delay_row->Add(send_delay, 0, wxLEFT, 5);
  delay_row->Add(new wxStaticText(page, wxID_ANY, _("sec")), 0, wxLEFT, 5);
  sizer->Add(delay_row, 0, wxLEFT | wxBOTTOM, 10);

  checkbox_remove_header = new wxCheckBox(page, wxID_ANY, _("Remove X-Mailer/User-Agent header"));
  sizer->Add(checkbox_remove_header, 0, wxLEFT | wxBOTTOM, 10);
  checkbox_change_env_from = new wxCheckBox(page, wxID_ANY, _("Change Envelope-From"));
  sizer->Add(checkbox_change_env_from, 0, wxLEFT | wxBOTTOM, 10);
  sizer->Add(new wxStaticText(page, wxID_ANY, _("Block list:")), 0, wxLEFT, 10);
  block_list =
      new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  sizer->Add(block_list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

  page->SetSizer(sizer);
  return page;
}

// Most text fields are set with ChangeValue(), which sends no change event, so that filling in
// does not look like typing. The address is the exception, and needs its event.
void SettingsDialog::fill_from_record() {
  const SettingsRecord& record = parent.settings.record;
  // Sends the change event: "Auth..." starts enabled exactly when the address has an "@".
  tc_email->SetValue(from_utf8(record.email));
  checkbox_login_hint->SetValue(record.login_hint);
  if (record.built_in) {
    // Setting a radio button from code sends no event, so on_built_in() does not run and its
    // effect on the path controls is repeated here. "Auth..." is left alone, since the stored
    // choice is not a pending one.
    radio_built_in->SetValue(true);
    button_browse->Disable();
    if (pf_windows) tc_path->Disable();
  } else {
    radio_choose->SetValue(true);
  }
  tc_path->ChangeValue(from_utf8(record.path));
  if (const auto& problem = parent.settings.client_config_problem) {
    problem_text->SetLabel(_("This file could not be read, so the built-in configuration is in use:") + "\n" +
                           from_utf8(*problem));
    // Wrap() breaks the label as it stands, so it must follow SetLabel().
    problem_text->Wrap(FromDIP(360));
    path_problem->Show();
  }
  // The stored identity is not shown until the user asks to edit it; its length is.
  auto mask = [](wxTextCtrl* field, const std::optional<std::string>& value) {
    // Counted in characters after the conversion, not in bytes: a stored "né", three bytes long,
    // shows two asterisks. An absent or empty value leaves the field empty.
    if (value && !value->empty()) field->ChangeValue(wxString('*', from_utf8(*value).length()));
  };
  mask(tc_client_id, record.client_id);
  mask(tc_client_secret, record.client_secret);
  tc_params->ChangeValue(from_utf8(parent.settings.params_info));

  for (const Listener& listener : listeners(*this)) {
    listener.box->SetValue(record.*listener.on);
    listener.port->ChangeValue(wxString::Format("%d", record.*listener.port_number));
  }
  (record.start_init ? radio_start : radio_stop)->SetValue(true);

  to_cc_max->SetValue(record.to_cc_max);
  to_cc_exclude->ChangeValue(from_utf8(record.to_cc_exclude));
  send_delay->SetValue(record.send_delay);
  checkbox_remove_header->SetValue(record.remove_header);
  checkbox_change_env_from->SetValue(record.change_env_from);
  block_list->ChangeValue(from_utf8(record.block_list));
}

void SettingsDialog::on_text(wxCommandEvent&) {
  // Looks for the "@" alone; the full test waits for the click. "a/b@c" enables the button, and
  // on_auth() then refuses it.
  button_auth->Enable(tc_email->GetValue().Contains("@"));
}

void SettingsDialog::on_built_in(wxCommandEvent&) {
  // On other platforms the path field stays editable while the built-in file is selected.
  if (pf_windows) tc_path->Disable();
  button_browse->Disable();
  // An authorization uses the client configuration as last applied, not this pending choice.
  button_auth->Disable();
}

void SettingsDialog::on_choose(wxCommandEvent&) {
  tc_path->Enable();
  button_browse->Enable();
  button_auth->Disable();
}

void SettingsDialog::on_path(wxCommandEvent&) {
  button_auth->Disable();
}

void SettingsDialog::on_browse(wxCommandEvent&) {
  wxFileDialog chooser(this, _("Choose a file"), wxEmptyString, wxEmptyString,
                       "JS files (*.js)|*.js|All files (*.*)|*.*", wxFD_OPEN);
  // SetValue() sends the change event, so a file picked here runs on_path() just as typing does.
  // Cancelling the chooser leaves the path as it was.
  if (chooser.ShowModal() == wxID_OK) tc_path->SetValue(chooser.GetPath());
}

void SettingsDialog::on_button_edit1(wxCommandEvent&) {
  unmask(tc_client_id, button_edit1, parent.settings.record.client_id);
}

void SettingsDialog::on_button_edit2(wxCommandEvent&) {
  unmask(tc_client_secret, button_edit2, parent.settings.record.client_secret);
}

// Puts the real value in place of the asterisks and marks the field as edited by enabling it. The
// button is used up by this: a second press would overwrite what the user has typed with the
// stored value.
void SettingsDialog::unmask(wxTextCtrl* field, wxButton* edit, const std::optional<std::string>& value) {
  field->Enable();
  edit->Disable();
  // Nothing to replace when the value is absent or empty: mask() put no asterisks in then.
  if (value && !value->empty()) field->ChangeValue(from_utf8(*value));
  field->SetFocus();
}

// Checks the address, offers to drop an existing token, then waits for the sign-in and reports how
// it ended. The record is neither read nor changed here, so the address and the login_hint choice
// count even before OK has stored them.
void SettingsDialog::on_auth(wxCommandEvent&) {
  const wxString email = tc_email->GetValue();
  if (!is_valid_email(email)) {
    show_error(_("Invalid email"));
    return;
  }
  const std::string user = utf8(email);
  const bool login_hint = checkbox_login_hint->GetValue();
  // Taken once and held to the end, so that the token file, the cache entry and the sign-in all
  // belong to the same configuration, even if another one is applied while the dialogs wait.
  const std::shared_ptr<const vaneproxy::Params> engine = vaneproxy::params_snapshot();
  // A failure here ends the action silently; the dialog stays as it is.
  try {
    vaneproxy::create_private_dirs(parent.settings.store_dir);
    const fs::path token_file = engine->get_token_file(user);
    if (fs::exists(token_file)) {
      // "No" is the default. Any answer but "Yes" keeps the token file, and the sign-in still goes
      // ahead.
      const int reset =
          answer(_("Reset auth-token?"), _("Question"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
      if (reset == wxID_YES) {
        fs::remove(token_file);
        // The cache is told as well as the file removed, because the sign-in below asks this same
        // cache for the token. If the removal throws, the entry is not forgotten and the action
        // ends.
        parent.tokens.forget(*engine, user);
      }
    }
  } catch (const std::exception&) {
    return;
  }

  // The dialog waits with the user: its own buttons do nothing until the wait has ended, while
  // the tray menu stays usable.
  Disable();
  if (!pf_windows) Iconize(true);
  const SignInOutcome outcome = sign_in_with_wait(parent.icon, parent.tokens, engine, user, login_hint);
  Enable();
  if (!pf_windows) {
    Iconize(false);
    Raise();
  }
  // Tested before the error: stopping the request can itself make it fail, and that failure would
  // otherwise be reported to a user who has just pressed Cancel.
  if (outcome.cancelled) return;  // the user knows; nothing to report
  if (outcome.error) {
    show_error(from_utf8(*outcome.error));
    return;
  }
  answer(_("Authorization was successful"), _("Success"), wxOK | wxOK_DEFAULT);
}

// Returns the first reason against the entries, or nothing when they can be stored. on_ok()
// depends on a pass: it dereferences parse_port() for each listener without a check of its own.
std::optional<wxString> SettingsDialog::refusal() const {
  const wxString email = tc_email->GetValue();
  if (!email.empty() && !is_valid_email(email)) return _("Invalid email");
  if (!radio_built_in->GetValue()) {
    std::error_code unknown;  // an entry that cannot be looked at does not count as existing
    // The overload with an error code returns false where the other one would throw.
    if (!fs::exists(fs::path(utf8(tc_path->GetValue())), unknown))
      return _("File does not exist:") + "\n" + tc_path->GetValue();
  }
  const std::array<Listener, 3> all = listeners(*this);
  if (std::none_of(all.begin(), all.end(), [](const Listener& l) { return l.box->GetValue(); }))
    return _("SMTP, POP and IMAP are all unchecked");
  // Also the ports of listeners that are off: the record keeps them for when they are on again.
  for (const Listener& listener : all)
    if (!parse_port(listener.port->GetValue()))
      return wxString::Format(_("The %s port must be a number from 1 to 65535."), listener.name);
  // Two listeners on one port: the second could not start, and the proxy would not run at all.
  for (auto first = all.begin(); first != all.end(); ++first)
    for (auto second = first + 1; second != all.end(); ++second) {
      // A listener that is off may share a port: SMTP and POP both on 1025 are refused, but pass
      // once POP is unchecked.
      if (!first->box->GetValue() || !second->box->GetValue()) continue;
      // Both dereferences hold because the loop before has returned for any port that does not
      // parse. Numbers are compared, not texts, so "0143" and "143" collide.
      const int port = *parse_port(first->port->GetValue());
      if (port == *parse_port(second->port->GetValue()))
        return wxString::Format(_("%s and %s cannot both listen on port %d."), first->name, second->name,
                                port);
    }
  return std::nullopt;
}

void SettingsDialog::on_ok(wxCommandEvent&) {
  if (auto message = refusal()) {
    show_error(*message);
    return;
  }
  // Starts from the stored record, so that whatever is not copied below, such as an identity that
  // was never unmasked, keeps its value.
  SettingsRecord record = parent.settings.record;
  record.email = utf8(tc_email->GetValue());
  record.login_hint = checkbox_login_hint->GetValue();
  record.built_in = radio_built_in->GetValue();
  record.path = utf8(tc_path->GetValue());
  // A field that was never unmasked holds asterisks, not the identity.
  if (tc_client_id->IsEnabled()) record.client_id = utf8(tc_client_id->GetValue());
  // A field that was unmasked and then emptied stores an empty string rather than no value; mask()
  // and unmask() treat the two alike.
  if (tc_client_secret->IsEnabled()) record.client_secret = utf8(tc_client_secret->GetValue());
  for (const Listener& listener : listeners(*this)) {
    record.*listener.on = listener.box->GetValue();
    record.*listener.port_number = *parse_port(listener.port->GetValue());
  }
  record.start_init = radio_start->GetValue();
  record.to_cc_max = to_cc_max->GetValue();
  record.to_cc_exclude = utf8(to_cc_exclude->GetValue());
  record.send_delay = send_delay->GetValue();
  record.remove_header = checkbox_remove_header->GetValue();
  record.change_env_from = checkbox_change_env_from->GetValue();
  record.block_list = utf8(block_list->GetValue());
  // Applied and saved before the dialog goes: when that fails, nothing has changed, and the
  // dialog stays with the user's entries so that the cause can be mended.
  try {
    // Works on the local copy, so the entries refused before this point have not touched the
    // parent's record.
    parent.settings.apply_and_save(record);
  } catch (const std::exception& e) {
    show_error(wxString::FromUTF8(e.what()));
    return;
  }
  // Also a dialog that was shown without its own modal loop tells its result.
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}

AuthWaitDialog::AuthWaitDialog(const wxIcon& icon)
    // No parent: the Settings dialog is iconized while this one waits.
    : OwnLoopDialog(nullptr, wxID_ANY, _("Authorization"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxDIALOG_NO_PARENT) {
  SetIcon(icon);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Waiting for the authorization in your browser...")), 0,
             wxALL, 15);
  sizer->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  Bind(AUTH_FINISHED_EVENT, &AuthWaitDialog::on_finished, this);
}

// Called on the request's thread. wxQueueEvent() may be used from any thread and takes ownership
// of the event; ending the dialog directly from there would touch the GUI from the wrong thread.
void AuthWaitDialog::finished() {
  wxQueueEvent(this, new wxThreadEvent(AUTH_FINISHED_EVENT));
}

void AuthWaitDialog::on_finished(wxThreadEvent&) {
  // The event may come when Cancel has already ended the modal loop, and EndModal() is only valid
  // while one is running.
  if (IsModal()) EndModal(wxID_OK);
}

// Blocks its caller in a modal loop while the request runs on a thread of its own. That thread
// refers to `waiting`, `outcome` and the arguments by reference, so it must have ended before this
// function returns.
SignInOutcome sign_in_with_wait(const wxIcon& icon, vaneproxy::TokenCache& tokens,
                           std::shared_ptr<const vaneproxy::Params> engine, const std::string& user,
                           bool login_hint) {
  AuthWaitDialog waiting(icon);
  SignInOutcome outcome;
  std::jthread request([&](std::stop_token stop) {
    try {
      // The token itself is not needed here: returning without an exception is the success, and
      // leaves outcome.error unset.
      tokens.get_token(engine, user, vaneproxy::TokenRequest::user, login_hint, stop);
    } catch (const vaneproxy::oauth::RefreshError& e) {
      // Handlers are tried in order, so this one stands before the general one to report the
      // provider's message instead of what().
      outcome.error = e.provider_message();
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    // Reached after success and failure alike, so wxID_OK from the dialog means only that the
    // request ended; outcome.error tells which way. If the request ends before the modal loop
    // starts, the event waits in the queue until the loop runs.
    waiting.finished();
  });
  // Any other way out counts as cancelled, also when the loop is ended from outside.
  outcome.cancelled = waiting.ShowModal() != wxID_OK;
  // Has no effect on a request that has already ended. After Cancel it asks get_token() to give
  // up, and the join below holds the GUI thread until it has.
  request.request_stop();
  // Must come before `outcome` is returned, since the thread may still be writing outcome.error.
  request.join();
  return outcome;
}

}  // namespace mailvane::ui
