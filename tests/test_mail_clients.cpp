// Mail programs that nobody here wrote, from Debian's packages, run without a person through the
// engine to the harness's Dovecot. One table of senders (the sink must hold exactly the bytes the
// client sent) and one of retrievers (the client must store every message of the mailbox
// exactly). Each client has two rows: set up as the README tells a user (no TLS to 127.0.0.1,
// PLAIN or LOGIN, USER/PASS, any password), and with the client's own default security
// settings, as a new user leaves them. Every row gets its own engine, ports and folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"
#include "vaneproxy/session/smtp_login.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;

namespace {

const std::string ALICE = "alice@example.test";
const std::string ALICE_IN_URL = "alice%40example.test";
const std::string BOB = "bob@example.test";
// Listed in tests/secrets.txt: the run's scan fails when it reaches the output.
const std::string PASSWORD = "any-password";
// A hang must fail its row, not the whole run; the largest retrieval takes about 4 s alone, and
// several times that on two cores busy with the rest of the suite. How long one client may run;
// the sanitizer builds, several times slower, set a longer one in MAILVANE_CLIENT_TIME_LIMIT.
const int CLIENT_TIME_LIMIT_S = [] {
  const char* limit = std::getenv("MAILVANE_CLIENT_TIME_LIMIT");
  return limit ? std::atoi(limit) : 40;
}();

// A configuration file that holds a password: the clients want it readable by its owner only.
void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

void make_maildir(const fs::path& path) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(path / sub);
}

// Copies once: replacing in place moves 20 MB per line of the large message.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  return out.append(text, done);
}

std::string lf_to_crlf(const std::string& text) {
  return replace_all(text, "\n", "\r\n");
}
std::string crlf_to_lf(const std::string& text) {
  return replace_all(text, "\r\n", "\n");
}

// The password as it is and in Base64 at each of the three offsets it can start at in a SASL
// blob, as tests/scan_secrets.py looks for it.
std::vector<std::string> password_forms() {
  std::vector<std::string> forms = {PASSWORD};
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string encoded = base64_encode(std::string(offset, '\0') + PASSWORD);
    const std::size_t first_group = (offset + 2) / 3;
    const std::size_t end_group = (offset + PASSWORD.size()) / 3;
    forms.push_back(encoded.substr(first_group * 4, (end_group - first_group) * 4));
  }
  return forms;
}

// Client dialogues shown on failure carry the password (PASS lines, SASL blobs): those lines are
// left out, so that a failing row does not also fail the run's secret scan.
std::string without_password(const std::string& text) {
  static const std::vector<std::string> forms = password_forms();
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool secret = std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
      return line.find(form) != std::string::npos;
    });
    out += secret ? std::string("(a line with the password, left out)") : line;
    out += '\n';
  }
  return out;
}

std::string last_part(const std::string& text, std::size_t size = 4000) {
  return text.size() <= size ? text : "[...]" + text.substr(text.size() - size);
}

// What a user learns from `vaneproxy --show-certificate` about the certificate that the proxy
// shows mail clients on STLS and STARTTLS, to pin it in a client that refuses a self-signed one.
struct ProxyCertificate {
  std::string sha256;  // "AB:CD:...": msmtp and mpop tls_fingerprint
  std::string md5;     // the same form: fetchmail 6.4's sslfingerprint compares MD5 only
  fs::path file;       // PEM: neomutt's $certificate_file, fetchmail's sslcertfile
};

// The certificate of the store the engine uses, as `vaneproxy --show-certificate` tells it.
ProxyCertificate proxy_certificate() {
  const LocalCertificate certificate = load_or_make_local_certificate(params.store_dir);
  return {sha256_fingerprint(certificate), md5_fingerprint(certificate), certificate.cert_file};
}

enum class Settings {
  readme,          // as the README tells a user
  client_default,  // the client's own default security settings
};

// What a row's client gets: its own folder (also its HOME, so no file of the machine's user is
// read) and the proxy's port.
struct ClientRun {
  fs::path dir;
  int port = 0;
  ProxyCertificate certificate;  // given to the rows that say needs_fingerprint
};

struct SendCommand {
  std::string script;  // sh script run in the row's folder; sends one message from ALICE to BOB
  // What the client itself sent: the message the test gave it, or the client's own copy.
  std::function<std::string()> sent;
  // neomutt writes a fresh Date: into its copy, a second later at times.
  bool date_written_again = false;
};

std::string same(const std::string& message) {
  return message;
}

struct RetrieveCommand {
  std::string script;  // sh script run in the row's folder; retrieves the whole mailbox, keeps it
  fs::path store;      // every file under it is one retrieved message
  // A message of the mailbox as the client stores it: the client's own documented changes.
  std::function<std::string(const std::string&)> as_stored;
  // A stored file without what the client adds at random, if anything.
  std::function<std::string(const std::string&)> without_random_parts = same;
};

template <class Command>
struct Row {
  std::string client;
  Settings settings;
  // In its default settings the client starts TLS with the proxy and refuses a self-signed
  // certificate unless the user pins it (from what --show-certificate prints): ClientRun's
  // certificate.
  bool needs_fingerprint;
  std::function<Command(const ClientRun&, Settings)> prepare;  // writes its files, says what to run
};
using SendRow = Row<SendCommand>;
using RetrieveRow = Row<RetrieveCommand>;

template <class Command>
void PrintTo(const Row<Command>& row, std::ostream* out) {
  *out << row.client << (row.settings == Settings::readme ? " as the README says" : " in its defaults");
}

template <class Command>
std::string row_name(const ::testing::TestParamInfo<Row<Command>>& info) {
  std::string name = info.param.client + (info.param.settings == Settings::readme ? "_plain" : "_default");
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

CommandResult run_client(const ClientRun& run, const std::string& script) {
  write_program(run.dir / "run.sh", script);
  // timeout puts the client in a process group of its own and ends exactly that group.
  return run_command("cd '" + run.dir.string() + "' && HOME='" + run.dir.string() + "' timeout -k 2 " +
                     std::to_string(CLIENT_TIME_LIMIT_S) + " sh ./run.sh </dev/null 2>&1");
}

template <class Command>
ProxyCertificate certificate_for(const Row<Command>& row) {
  return row.needs_fingerprint ? proxy_certificate() : ProxyCertificate{};
}

std::string story(const CommandResult& result, const EngineRun& engine) {
  std::string text = result.status == 124
                         ? "client timed out after " + std::to_string(CLIENT_TIME_LIMIT_S) + " s\n"
                         : "client exit status " + std::to_string(result.status) + "\n";
  return text + "--- client output:\n" + last_part(without_password(result.output)) + "--- proxy log:\n" +
         last_part(without_password(engine.output.text()));
}

// A message with all the fields that msmtp would otherwise add; lines that begin with dots, a
// lone dot and 8-bit text, so that dot-stuffing and 8BITMIME happen.
std::string message_for(const std::string& row) {
  std::string text = "From: " + ALICE + "\r\nTo: " + BOB + "\r\n";
  text += "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n";
  text += "Message-ID: <" + row + "@example.test>\r\n";
  text += "Subject: " + row + " through the proxy\r\n";
  text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  text += "Hello.\r\n.leading dot\r\n.\r\n..\r\n";
  text += "Gr\u00fc\u00dfe.\r\n";
  return text;
}

// For the clients that make the message themselves from a body.
const std::string BODY = "Hello.\n.leading dot\n..two dots\nLast line.\n";

// The message the test wrote, as the client was given it.
SendCommand given_message(std::string script, const ClientRun& run, const std::string& row) {
  const std::string text = message_for(row);
  std::ofstream(run.dir / "message.eml", std::ios::binary) << text;
  return {std::move(script), [text] { return text; }};
}

// ------------------------------------------------------------------------------------------------
// Senders

SendCommand msmtp(const ClientRun& run, Settings settings) {
  std::string config = "account default\nhost 127.0.0.1\nport " + std::to_string(run.port) + "\nuser " +
                       ALICE + "\npassword " + PASSWORD + "\nfrom " + ALICE + "\n";
  if (settings == Settings::readme) {
    config += "tls off\nauth plain\n";
  } else {
    // msmtp's own defaults are tls off and auth off: no login at all. Its manual's accounts all
    // say tls on and auth on, and auth on refuses a password without TLS; all else stays at
    // the defaults (STARTTLS, certificate check against the system's CAs).
    config += "tls on\nauth on\n";
    if (!run.certificate.sha256.empty()) config += "tls_fingerprint " + run.certificate.sha256 + "\n";
  }
  write_private(run.dir / "msmtprc", config);
  // -v writes the SMTP dialog as msmtp sees it.
  return given_message("msmtp -C msmtprc -v " + BOB + " <message.eml\n", run, "msmtp");
}

SendCommand swaks(const ClientRun& run, Settings settings) {
  SendCommand command = given_message("", run, "swaks");
  // swaks adds the line end before the final dot itself.
  std::string text = command.sent();
  text.resize(text.size() - 2);
  std::ofstream(run.dir / "swaks.eml", std::ios::binary) << text;
  // Without a type, swaks picks one of those offered; it speaks TLS only when told to.
  command.script = "swaks --server 127.0.0.1:" + std::to_string(run.port) + " --from " + ALICE + " --to " +
                   BOB + (settings == Settings::readme ? " --auth PLAIN" : "") + " --auth-user " + ALICE +
                   " --auth-password " + PASSWORD + " --data @swaks.eml\n";
  return command;
}

SendCommand curl_smtp(const ClientRun& run, Settings settings) {
  // Without options curl picks a mechanism of those offered, sends no initial response and
  // speaks TLS only when told to (--ssl, --ssl-reqd).
  return given_message("curl -q -sS -v -u '" + ALICE + ":" + PASSWORD + "'" +
                           (settings == Settings::readme ? " --login-options AUTH=LOGIN" : "") +
                           " --mail-from " + ALICE + " --mail-rcpt " + BOB +
                           " --upload-file message.eml smtp://127.0.0.1:" + std::to_string(run.port) +
                           "/client.example.test\n",
                       run, "curl");
}

SendCommand s_nail_send(const ClientRun& run, Settings settings) {
  // The manual's way for scripts: no resource files, v15-compat, credentials in the URL. Its
  // default smtp-auth is then plain; STARTTLS only with smtp-use-starttls. A fixed
  // SOURCE_DATE_EPOCH fixes Date: and Message-ID:, so a second run that hands the message to a
  // program instead of SMTP shows the bytes s-nail sends.
  const std::string common = "SOURCE_DATE_EPOCH=1704103200 s-nail -:/ -Sv15-compat -S from=" + ALICE +
                             (settings == Settings::readme ? " -S smtp-auth=login" : "") +
                             " -s 's-nail through the proxy' ";
  write_program(run.dir / "capture.sh", "#!/bin/sh\ncat > '" + (run.dir / "copy.eml").string() + "'\n");
  std::ofstream(run.dir / "body.txt", std::ios::binary) << BODY;
  const fs::path copy = run.dir / "copy.eml";
  return {common + "-S mta=" + (run.dir / "capture.sh").string() + " " + BOB + " <body.txt || exit 9\n" +
              common + "-v -v -S mta=smtp://" + ALICE_IN_URL + ":" + PASSWORD +
              "@127.0.0.1:" + std::to_string(run.port) + " " + BOB + " <body.txt\n",
          [copy] { return lf_to_crlf(read_file(copy)); }};
}

SendCommand neomutt_send(const ClientRun& run, Settings settings) {
  // The copy kept by $record is the message as sent, with LF line ends.
  std::string config = "set from=" + ALICE + "\nset real_name=Alice\nset smtp_url=\"smtp://" + ALICE_IN_URL +
                       "@127.0.0.1:" + std::to_string(run.port) + "/\"\nset smtp_pass=\"" + PASSWORD +
                       "\"\nset mbox_type=Maildir\nset record=" + (run.dir / "sent").string() + "\n";
  if (settings == Settings::readme) {
    config += "set ssl_force_tls=no\nset ssl_starttls=no\nset smtp_authenticators=\"plain\"\n";
  }
  // Its defaults: ssl_force_tls=yes (STARTTLS even when not offered) and a certificate that no
  // CA vouches for is asked about on the terminal; without one, only those in
  // $certificate_file pass. The fingerprint alone does not do.
  if (!run.certificate.file.empty()) config += "set certificate_file=" + run.certificate.file.string() + "\n";
  write_private(run.dir / "neomuttrc", config);
  std::ofstream(run.dir / "body.txt", std::ios::binary) << BODY;
  const fs::path sent = run.dir / "sent";
  SendCommand command{"neomutt -n -F neomuttrc -d 2 -l neomutt.log -s 'neomutt through the proxy' -- " + BOB +
                          " <body.txt\nstatus=$?\ncut -c 22- neomutt.log0\nexit $status\n",
                      [sent] {
                        for (const auto& entry : fs::recursive_directory_iterator(sent)) {
                          if (entry.is_regular_file()) return lf_to_crlf(read_file(entry.path()));
                        }
                        return std::string("(neomutt kept no copy)");
                      }};
  command.date_written_again = true;
  return command;
}

const std::vector<SendRow> SEND_ROWS = {
    {"msmtp", Settings::readme, false, msmtp},
    {"msmtp", Settings::client_default, true, msmtp},
    {"s-nail", Settings::readme, false, s_nail_send},
    {"s-nail", Settings::client_default, false, s_nail_send},
    {"swaks", Settings::readme, false, swaks},
    {"swaks", Settings::client_default, false, swaks},
    {"curl", Settings::readme, false, curl_smtp},
    {"curl", Settings::client_default, false, curl_smtp},
    {"neomutt", Settings::readme, false, neomutt_send},
    {"neomutt", Settings::client_default, true, neomutt_send},
};

// ------------------------------------------------------------------------------------------------
// Retrievers

// An MDA that keeps each message in a file of its own, numbered in the order of delivery.
void write_numbering_mda(const ClientRun& run, const fs::path& store) {
  fs::create_directories(store);
  write_program(run.dir / "deliver.sh", "#!/bin/sh\nn=$(ls '" + store.string() + "' | wc -l)\ncat > '" +
                                            store.string() + "'/$((n + 1)).eml\n");
}

RetrieveCommand mpop(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  make_maildir(store);
  // Not security: keep the mailbox for the other rows, no Received: field of its own, its
  // record of seen messages in the row's folder.
  std::string config = "account default\nhost 127.0.0.1\nport " + std::to_string(run.port) + "\nuser " +
                       ALICE + "\npassword " + PASSWORD + "\nkeep on\nreceived_header off\nuidls_file " +
                       (run.dir / "uidls").string() + "\ndelivery maildir " + store.string() + "\n";
  if (settings == Settings::readme) {
    config += "tls off\nauth user\n";
  } else {
    // mpop's own default is tls off, and then its default auth refuses every password ("cannot
    // use a secure authentication method"): a user turns tls on, as all of its manual's accounts
    // do, and leaves the rest (STLS, certificate check against the system's CAs, auth).
    config += "tls on\n";
    if (!run.certificate.sha256.empty()) config += "tls_fingerprint " + run.certificate.sha256 + "\n";
  }
  write_private(run.dir / "mpoprc", config);
  // mpop stores with LF line ends.
  return {"mpop -C mpoprc\n", store, crlf_to_lf};
}

RetrieveCommand getmail(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  write_numbering_mda(run, store);
  fs::create_directories(run.dir / "getmail");
  // SimplePOP3Retriever speaks no TLS at all; its one security setting is use_apop (off). Not
  // security: keep the mailbox, read all, no fields of its own but Return-Path:, an MDA that
  // root may run (the tests run as root).
  write_private(
      run.dir / "getmail" / "getmailrc",
      "[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = " + std::to_string(run.port) +
          "\nusername = " + ALICE + "\npassword = " + PASSWORD + "\n" +
          (settings == Settings::readme ? "use_apop = false\n" : "") +
          "\n[destination]\ntype = MDA_external\npath = " + (run.dir / "deliver.sh").string() +
          "\nallow_root_commands = true\nunixfrom = false\n\n[options]\nread_all = true\ndelete = false\n"
          "delivered_to = false\nreceived = false\n");
  // getmail writes LF line ends and always a Return-Path: from the envelope, unknown over POP3.
  return {"getmail --getmaildir getmail --rcfile getmailrc\n", store,
          [](const std::string& message) { return "Return-Path: <unknown>\n" + crlf_to_lf(message); }};
}

RetrieveCommand fetchmail(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  write_numbering_mda(run, store);
  // fetchmail 6.4 tries STLS even when it is not offered, hence sslproto '' in the README's
  // way. Its defaults check the certificate, and its sslfingerprint (MD5 only) does not
  // replace that check: a user makes the certificate its trust anchor (sslcertfile) and, as
  // fetchmail matches DNS names only (not the IP 127.0.0.1), names it (sslcommonname). Not
  // security: the bytes are kept (no Received: field, no header rewriting, no CR stripping),
  // so is the mailbox.
  std::string pinned;
  if (!run.certificate.file.empty()) {
    pinned = "  sslcertfile \"" + run.certificate.file.string() +
             "\" sslcommonname localhost sslfingerprint \"" + run.certificate.md5 + "\"\n";
  }
  std::string config = "set invisible\npoll 127.0.0.1 protocol pop3 port " + std::to_string(run.port) + "\n";
  config += "  user \"" + ALICE + "\" there with password \"" + PASSWORD + "\" is root here\n";
  config += settings == Settings::readme ? "  sslproto ''\n" : pinned;
  config += "  keep fetchall no rewrite no stripcr\n  mda \"" + (run.dir / "deliver.sh").string() + "\"\n";
  write_private(run.dir / "fetchmailrc", config);
  // Its own pid file: as root fetchmail would otherwise share one with the row beside it.
  return {"FETCHMAILHOME=\"$PWD\" fetchmail -v -f fetchmailrc --nodetach --pidfile \"$PWD/fetchmail.pid\"\n", store,
          same};
}

RetrieveCommand curl_pop3(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  fs::create_directories(store);
  // curl's defaults are already the README's: USER/PASS when no SASL is offered, TLS only when
  // told to (--ssl, --ssl-reqd). The readme row says so explicitly.
  const std::string options =
      "-q -sS -u '" + ALICE + ":" + PASSWORD + "'" + (settings == Settings::readme ? " --no-ssl" : "");
  const std::string url = "pop3://127.0.0.1:" + std::to_string(run.port) + "/";
  // LIST first, as a client that takes the whole mailbox, then RETR of each on one connection.
  std::string script = "list=$(curl " + options + " " + url + ") || exit 9\n";
  script += R"(n=$(printf '%s' "$list" | grep -c .)
echo "LIST: $n messages"
[ "$n" -gt 0 ] || exit 8
)";
  script += "curl " + options + " -v '" + url + "[1-'$n']' -o 'store/#1.eml'\n";
  return {script, store, same};
}

// Runs neomutt with the neomuttrc of the row's folder and pushes `keys`; script(1) gives it a
// terminal. It exits 0 also when the fetch failed, hence its log. A question on the screen waits
// for ever: a time limit of its own leaves time to show the log and the screen's last text.
std::string neomutt_script(const std::string& keys) {
  return "TERM=xterm timeout -k 1 " + std::to_string(CLIENT_TIME_LIMIT_S - 5) +
         " script -fqec \"neomutt -n -F neomuttrc -d 2 -l neomutt.log -e 'push " + keys +
         "'\" screen.txt >/dev/null\n" + R"(status=$?
cut -c 22- neomutt.log0
echo '--- last text on the screen:'
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b[()][A-Z0-9]//g; s/\x1b[=>]//g' screen.txt | tr '\r' '\n' |
  grep -a '[[:alnum:]]' | tail -n 5
exit $status
)";
}

RetrieveCommand neomutt_pop3(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  make_maildir(store);
  // <fetch-mail> moves the mailbox of $pop_host into $spool_file; it needs the screen, so
  // script(1) gives neomutt a terminal. Not security: keep the mailbox (the default asks).
  std::string config = "set pop_host=\"pop://" + ALICE_IN_URL + "@127.0.0.1:" + std::to_string(run.port) +
                       "\"\nset pop_pass=\"" + PASSWORD +
                       "\"\nset pop_delete=no\nset mbox_type=Maildir\nset folder=" + store.string() +
                       "\nset spool_file=" + store.string() + "\n";
  if (settings == Settings::readme) {
    config += "set ssl_force_tls=no\nset ssl_starttls=no\nset pop_authenticators=\"user\"\n";
  }
  // Its defaults: ssl_force_tls=yes (STLS even when not offered) and a certificate check that
  // asks on the terminal; $certificate_file with the proxy's certificate answers it.
  if (!run.certificate.file.empty()) config += "set certificate_file=" + run.certificate.file.string() + "\n";
  write_private(run.dir / "neomuttrc", config);
  // neomutt stores with LF line ends.
  return {neomutt_script("<fetch-mail><quit>"), store, crlf_to_lf};
}

RetrieveCommand s_nail_pop3(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  make_maildir(store);
  // The manual's way for scripts, as for sending. Its defaults are USER/PASS (pop3-auth plain,
  // or APOP when offered) and STLS only with pop3-use-starttls; the readme row names them.
  // "exit" leaves the mailbox as it was.
  std::ofstream(run.dir / "commands") << "copy * " << store.string() << "\nexit\n";
  // s-nail stores with LF line ends and an empty line after each message, as in an mbox.
  return {"s-nail -:/ -# -Sv15-compat" +
              std::string(settings == Settings::readme ? " -S pop3-auth=plain -S pop3-no-apop" : "") +
              " -f pop3://" + ALICE_IN_URL + ":" + PASSWORD + "@127.0.0.1:" + std::to_string(run.port) +
              " <commands\n",
          store, [](const std::string& message) { return crlf_to_lf(message) + "\n"; }};
}

// mbsync keeps the INBOX as a Maildir of its own; its files other than messages begin with a
// dot, as Maildir's rules have it. It stores with LF line ends.
RetrieveCommand mbsync(const ClientRun& run, Settings settings) {
  const fs::path mail = run.dir / "mail";
  fs::create_directories(mail);
  fs::create_directories(run.dir / "state");
  std::string account = "IMAPAccount proxy\nHost 127.0.0.1\nPort " + std::to_string(run.port) + "\nUser " + ALICE +
                        "\nPass " + PASSWORD + "\n";
  // Its defaults: STARTTLS required and the certificate checked against the system's CAs; the
  // user adds the proxy's certificate. Over no encryption it takes LOGIN only when told to.
  if (settings == Settings::readme) {
    account += "SSLType None\nAuthMechs LOGIN\n";
  } else if (!run.certificate.file.empty()) {
    account += "CertificateFile " + run.certificate.file.string() + "\n";
  }
  // Not security: pull only, nothing expunged, the state beside the mail, not in it.
  write_private(run.dir / "mbsyncrc", account + "\nIMAPStore remote\nAccount proxy\n\nMaildirStore local\nPath " +
                                          mail.string() + "/\nInbox " + mail.string() +
                                          "/INBOX\n\nChannel inbox\nFar :remote:\nNear :local:\nPatterns INBOX\n"
                                          "Create Near\nSync Pull\nExpunge None\nSyncState " +
                                          (run.dir / "state").string() + "/\n");
  // It marks each message it stores with a field of its own, a random "X-TUID: " line.
  const auto without_tuid = [](const std::string& stored) {
    const std::size_t field = stored.starts_with("X-TUID: ") ? 0 : stored.find("\nX-TUID: ");
    if (field == std::string::npos) return stored;
    const std::size_t begin = field == 0 ? 0 : field + 1;
    return stored.substr(0, begin) + stored.substr(stored.find('\n', begin) + 1);
  };
  return {"mbsync -V -c mbsyncrc -a\n", mail, crlf_to_lf, without_tuid};
}

RetrieveCommand neomutt_imap(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  write_numbering_mda(run, store);
  // Pipes every message of the IMAP INBOX, one at a time and as it came, to the numbering MDA
  // (copying to a folder would add Lines: and Content-Length:); script(1) gives it a terminal.
  std::string config = "set folder=\"imap://" + ALICE_IN_URL + "@127.0.0.1:" + std::to_string(run.port) +
                       "/\"\nset imap_pass=\"" + PASSWORD +
                       "\"\nset spool_file=+INBOX\nset pipe_split=yes\nset pipe_sep=\"\"\nset wait_key=no\n";
  if (settings == Settings::readme) {
    config += "set ssl_force_tls=no\nset ssl_starttls=no\nset imap_authenticators=\"login\"\n";
  }
  if (!run.certificate.file.empty()) config += "set certificate_file=" + run.certificate.file.string() + "\n";
  write_private(run.dir / "neomuttrc", config);
  return {neomutt_script("<tag-pattern>~A<enter><tag-prefix><pipe-message>" + (run.dir / "deliver.sh").string() +
                         "<enter><quit>"),
          store, crlf_to_lf};
}

RetrieveCommand curl_imap(const ClientRun& run, Settings settings) {
  const fs::path store = run.dir / "store";
  fs::create_directories(store);
  const std::string options =
      "-q -sS -u '" + ALICE + ":" + PASSWORD + "'" + (settings == Settings::readme ? " --no-ssl" : "");
  const std::string url = "imap://127.0.0.1:" + std::to_string(run.port) + "/INBOX";
  std::string script = "uids=$(curl " + options + " " + url + " -X 'UID SEARCH ALL' | tr -d '\\r' | sed 's/^\\* SEARCH//') || exit 9\n";
  script += "echo \"UIDs:$uids\"\n[ -n \"$uids\" ] || exit 8\n";
  script += "for uid in $uids; do curl " + options + " \"" + url + ";UID=$uid\" -o \"store/$uid.eml\" || exit 7; done\n";
  return {script, store, same};
}

const std::vector<RetrieveRow> IMAP_ROWS = {
    {"mbsync", Settings::readme, false, mbsync},
    {"mbsync", Settings::client_default, true, mbsync},
    {"neomutt", Settings::readme, false, neomutt_imap},
    {"neomutt", Settings::client_default, true, neomutt_imap},
    {"curl", Settings::readme, false, curl_imap},
};

const std::vector<RetrieveRow> RETRIEVE_ROWS = {
    {"mpop", Settings::readme, false, mpop},
    {"mpop", Settings::client_default, true, mpop},
    {"getmail6", Settings::readme, false, getmail},
    {"getmail6", Settings::client_default, false, getmail},
    {"fetchmail", Settings::readme, false, fetchmail},
    {"fetchmail", Settings::client_default, true, fetchmail},
    {"curl", Settings::readme, false, curl_pop3},
    {"curl", Settings::client_default, false, curl_pop3},
    {"neomutt", Settings::readme, false, neomutt_pop3},
    {"neomutt", Settings::client_default, true, neomutt_pop3},
    {"s-nail", Settings::readme, false, s_nail_pop3},
    {"s-nail", Settings::client_default, false, s_nail_pop3},
};

// ------------------------------------------------------------------------------------------------
// Fixtures

class MailClients : public ::testing::Test {
 public:
  // The peers serve every table; started by the first test, ended after the last.
  static void end_peers() {
    delete store_;
    store_ = nullptr;
    delete peers_;
    peers_ = nullptr;
  }

 protected:
  static void SetUpTestSuite() {
    if (peers_) return;
    peers_ = new Peers(PeersOptions{.starttls = true});
    store_ = new TempDir();
    for (const auto& user : {ALICE, BOB}) peers_->write_token_file(store_->path, user, peers_->token(user));
  }

  void SetUp() override {
    ASSERT_NE(peers_, nullptr) << "the test peers did not start";
    configure_for(*peers_, store_->path);
    params.parent = &parent_;
    ParentSettings settings;
    settings.send_delay = 0;
    parent_.set_settings(settings);
    engine_.emplace(parent_);
  }
  void TearDown() override {
    engine_.reset();
    params.parent = nullptr;
  }

  // Runs `row`'s client at the proxy's `listener` and checks that it kept every message of the
  // mailbox, byte for byte as the client's own rules store it.
  void expect_whole_mailbox(const RetrieveRow& row, const std::string& listener);

  static inline Peers* peers_ = nullptr;
  static inline TempDir* store_ = nullptr;
  ProxyParent parent_;
  std::optional<EngineRun> engine_;
  TempDir home_;
};

class PeersOwner : public ::testing::Environment {
 public:
  void TearDown() override { MailClients::end_peers(); }
};
[[maybe_unused]] ::testing::Environment* const peers_owner =
    ::testing::AddGlobalTestEnvironment(new PeersOwner);

class SendingClients : public MailClients, public ::testing::WithParamInterface<SendRow> {};
class RetrievingClients : public MailClients, public ::testing::WithParamInterface<RetrieveRow> {};
class ImapClients : public MailClients, public ::testing::WithParamInterface<RetrieveRow> {};

// The value of the first Date: field blanked.
std::string without_date(std::string message) {
  const std::size_t start = message.starts_with("Date: ") ? 0 : message.find("\r\nDate: ");
  if (start == std::string::npos) return message;
  const std::size_t value = message.find(": ", start) + 2;
  message.erase(value, message.find("\r\n", value) - value);
  return message;
}

TEST_P(SendingClients, SinkHoldsExactlyTheBytesSent) {
  const SendRow& row = GetParam();
  const ClientRun run{home_.path, engine_->port("smtp"), certificate_for(row)};
  const std::size_t before = peers_->sink_messages().size();
  const SendCommand command = row.prepare(run, row.settings);
  const CommandResult result = run_client(run, command.script);
  const std::string what_happened = story(result, *engine_);
  EXPECT_EQ(result.status, 0) << what_happened;

  const auto sink = peers_->sink_messages();
  ASSERT_EQ(sink.size(), before + 1) << what_happened;
  EXPECT_EQ(sink.back().mail_from, ALICE);
  EXPECT_EQ(sink.back().rcpt_tos, std::vector<std::string>{BOB});
  const std::string relayed = after_received(sink.back().data);
  const std::string sent = command.sent();
  if (command.date_written_again) {
    EXPECT_EQ(without_date(relayed), without_date(sent)) << what_happened;
  } else {
    EXPECT_EQ(relayed, sent) << what_happened;
  }
}

void MailClients::expect_whole_mailbox(const RetrieveRow& row, const std::string& listener) {
  const ClientRun run{home_.path, engine_->port(listener), certificate_for(row)};
  const RetrieveCommand command = row.prepare(run, row.settings);
  const CommandResult result = run_client(run, command.script);
  const std::string what_happened = story(result, *engine_);
  EXPECT_EQ(result.status, 0) << what_happened;

  // A Maildir's files whose names begin with a dot are the client's own records.
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(command.store)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      stored.push_back(command.without_random_parts(read_file(entry.path())));
  }
  const auto expected = peers_->mailbox_messages();
  ASSERT_EQ(stored.size(), expected.size()) << what_happened;
  // Some clients name their files at random: each message must be there once, whatever its name.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string wanted = command.as_stored(expected[i]);
    // EXPECT_EQ on counts: a 20 MB difference printed helps nobody.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), wanted), 1) << "message " << i + 1 << "\n"
                                                                   << what_happened;
  }
}

TEST_P(RetrievingClients, StoresEveryMessageByteForByte) { expect_whole_mailbox(GetParam(), "pop"); }

TEST_P(ImapClients, StoresEveryMessageByteForByte) { expect_whole_mailbox(GetParam(), "imap"); }

INSTANTIATE_TEST_SUITE_P(Table, SendingClients, ::testing::ValuesIn(SEND_ROWS), row_name<SendCommand>);
INSTANTIATE_TEST_SUITE_P(Table, RetrievingClients, ::testing::ValuesIn(RETRIEVE_ROWS),
                         row_name<RetrieveCommand>);
INSTANTIATE_TEST_SUITE_P(Table, ImapClients, ::testing::ValuesIn(IMAP_ROWS), row_name<RetrieveCommand>);

// The tables send through the provider's implicit-TLS port only; msmtp also takes the path over
// STARTTLS on 587, with both mechanisms.
TEST_F(MailClients, MsmtpSendsThroughBothSmtpPathsWithBothMechanisms) {
  const int port = engine_->port("smtp");
  // msmtp adds Date and Message-ID when they are missing: these make the bytes its own.
  const std::string text =
      "From: " + ALICE + "\r\nTo: " + BOB +
      "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <msmtp@example.test>\r\nSubject: msmtp through the proxy\r\n\r\nHello.\r\n"
      ".leading dot\r\n";
  const fs::path message = home_.path / "message.eml";
  std::ofstream(message, std::ios::binary) << text;
  const auto& starttls = peers_->info().at("starttls");
  const std::string implicit_host = params.remote_smtp_host;
  const int implicit_port = params.remote_smtp_port;

  for (const bool on_587 : {false, true}) {
    params.remote_smtp_host = on_587 ? starttls.at("host").get<std::string>() : implicit_host;
    params.remote_smtp_port = on_587 ? STARTTLS_PORT : implicit_port;
    publish_params();
    for (const std::string auth : {"plain", "login"}) {
      SCOPED_TRACE((on_587 ? "STARTTLS on 587, auth " : "implicit TLS, auth ") + auth);
      const std::size_t before = peers_->sink_messages().size();
      const fs::path config = home_.path / "msmtprc";
      write_private(config, "account default\nhost 127.0.0.1\nport " + std::to_string(port) +
                                "\ntls off\nauth " + auth + "\nuser " + ALICE + "\npassword " + PASSWORD +
                                "\nfrom " + ALICE + "\n");
      // -v writes the SMTP dialog as msmtp sees it, with CR LF, on standard output.
      auto result = run_command("timeout -k 2 " + std::to_string(CLIENT_TIME_LIMIT_S) + " msmtp -C " +
                                config.string() + " -v " + BOB + " <" + message.string() + " 2>&1");
      const std::string output = without_password(result.output);
      EXPECT_EQ(result.status, 0) << output;
      EXPECT_NE(result.output.find("<-- 250-AUTH PLAIN LOGIN\r\n"), std::string::npos) << output;
      // tls off: msmtp must not start TLS, whatever the proxy offers.
      EXPECT_EQ(result.output.find("--> STARTTLS"), std::string::npos) << output;
      EXPECT_NE(result.output.find("--> AUTH " + std::string(auth == "plain" ? "PLAIN" : "LOGIN")),
                std::string::npos)
          << output;

      auto sink = peers_->sink_messages();
      ASSERT_EQ(sink.size(), before + 1);
      EXPECT_EQ(sink.back().mail_from, ALICE);
      EXPECT_EQ(sink.back().rcpt_tos, std::vector<std::string>{BOB});
      EXPECT_EQ(after_received(sink.back().data), text);
    }
  }
}

}  // namespace
