/*
 * Checks the parsing of the command line from a table of argument lists, and the layout of the
 * help text. Each case runs parse_args with two string streams in place of the standard ones and
 * compares the exit status, which of the streams was written to and, when parsing goes on, the
 * resulting Args. Expected values are built by changing a default Args, and both sides are turned
 * into one line of text, so a stray change to another field fails as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "vaneproxy/config/options.hpp"

namespace vaneproxy {
namespace {

// Every field, so that a case also catches an option that changes the wrong field.
std::string fields(const Args& a) {
  std::ostringstream s;
  // Quotes set an empty value apart from a missing one: "--email=" prints as '' and no option at
  // all as a dash.
  auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; };
  s << "version=" << a.version << " verbose=" << bool(a.verbose) << " email=" << text(a.email)
    << " no_smtp=" << a.no_smtp << " no_pop=" << a.no_pop << " smtp_port=" << a.smtp_port
    << " pop_port=" << a.pop_port << " ca_file=" << text(a.ca_file)
    << " client_secret_file=" << text(a.client_secret_file) << " show_certificate=" << a.show_certificate;
  return s.str();
}

// The stream that must have received text; the other one has to stay empty.
enum class Stream { none, out, err };

struct Case {
  std::vector<std::string> argv;
  // Left empty in rows that end with a status. Calling an empty std::function throws, so the test
  // calls it only where no status is expected.
  std::function<void(Args&)> expect;  // changes from the defaults; checked when parsing goes on
  // Absent when the program should carry on, 0 after the help, 2 for a fault in the arguments.
  std::optional<int> status;
  Stream text;
  std::string fault;  // part of the error line on `err`
};

// Long options may be shortened while only one fits: "--cl" does, "--c" could mean two. The value
// begins after the first "=", so "--em=a=b" gives "a=b". Short ones can be joined: in "-vf/p" the
// v is a switch and f takes the rest, "/p". "-1" passes as a port value, though "-v" after
// "--email" is read as an option. 99999999999 fails because it exceeds a 32-bit int.
const Case CASES[] = {
    {{}, [](Args&) {}, std::nullopt, Stream::none, ""},
    {{"-v"}, [](Args& a) { a.verbose = true; }, std::nullopt, Stream::none, ""},
    {{"--verb"}, [](Args& a) { a.verbose = true; }, std::nullopt, Stream::none, ""},
    {{"--version"}, [](Args& a) { a.version = true; }, std::nullopt, Stream::none, ""},
    {{"--v"}, {}, 2, Stream::err, "ambiguous option: --v could match --version, --verbose"},
    {{"--email", "me@example.com"},
     [](Args& a) { a.email = "me@example.com"; },
     std::nullopt,
     Stream::none,
     ""},
    {{"--em=a=b"}, [](Args& a) { a.email = "a=b"; }, std::nullopt, Stream::none, ""},
    {{"--email="}, [](Args& a) { a.email = ""; }, std::nullopt, Stream::none, ""},
    {{"--email"}, {}, 2, Stream::err, "argument --email: expected one argument"},
    {{"--email", "-v"}, {}, 2, Stream::err, "argument --email: expected one argument"},
    {{"--smtp", "25"}, [](Args& a) { a.smtp_port = 25; }, std::nullopt, Stream::none, ""},
    {{"--smtp_port", " +26 "}, [](Args& a) { a.smtp_port = 26; }, std::nullopt, Stream::none, ""},
    {{"--pop_port=0"}, [](Args& a) { a.pop_port = 0; }, std::nullopt, Stream::none, ""},
    {{"--pop_port", "-1"}, [](Args& a) { a.pop_port = -1; }, std::nullopt, Stream::none, ""},
    {{"--smtp_port", "abc"}, {}, 2, Stream::err, "argument --smtp_port: invalid int value: 'abc'"},
    {{"--pop_port=1.5"}, {}, 2, Stream::err, "invalid int value: '1.5'"},
    {{"--pop_port=99999999999"}, {}, 2, Stream::err, "invalid int value"},
    {{"--no_s"}, [](Args& a) { a.no_smtp = true; }, std::nullopt, Stream::none, ""},
    {{"--no_pop", "--no_pop"}, [](Args& a) { a.no_pop = true; }, std::nullopt, Stream::none, ""},
    {{"--no"}, {}, 2, Stream::err, "ambiguous option: --no could match --no_smtp, --no_pop"},
    {{"--no_smtp", "--no_pop"}, {}, 2, Stream::err, "argument --no_pop: not allowed with argument --no_smtp"},
    {{"--no_smtp=1"}, {}, 2, Stream::err, "argument --no_smtp: ignored explicit argument '1'"},
    {{"--ca_file", "ca.pem"}, [](Args& a) { a.ca_file = "ca.pem"; }, std::nullopt, Stream::none, ""},
    {{"-f/path"}, [](Args& a) { a.client_secret_file = "/path"; }, std::nullopt, Stream::none, ""},
    {{"-f", "/path"}, [](Args& a) { a.client_secret_file = "/path"; }, std::nullopt, Stream::none, ""},
    {{"-vf/p"},
     [](Args& a) {
       a.verbose = true;
       a.client_secret_file = "/p";
     },
     std::nullopt,
     Stream::none,
     ""},
    {{"--c=x"}, {}, 2, Stream::err, "could match --ca_file, --client_secret_file"},
    {{"--cl=x"}, [](Args& a) { a.client_secret_file = "x"; }, std::nullopt, Stream::none, ""},
    {{"-f"}, {}, 2, Stream::err, "argument -f/--client_secret_file: expected one argument"},
    {{"-vx"}, {}, 2, Stream::err, "argument -v/--verbose: ignored explicit argument 'x'"},
    {{"extra", "-v", "more"}, {}, 2, Stream::err, "unrecognized arguments: extra more"},
    {{"--show-certificate"}, [](Args& a) { a.show_certificate = true; }, std::nullopt, Stream::none, ""},
    {{"--sh"}, [](Args& a) { a.show_certificate = true; }, std::nullopt, Stream::none, ""},
    {{"--show-certificate=yes"},
     {},
     2,
     Stream::err,
     "argument --show-certificate: ignored explicit argument 'yes'"},
    {{"--bogus"}, {}, 2, Stream::err, "unrecognized arguments: --bogus"},
    {{"-x"}, {}, 2, Stream::err, "unrecognized arguments: -x"},
    {{"--", "-v"}, {}, 2, Stream::err, "unrecognized arguments: -v"},
    {{"-h"}, {}, 0, Stream::out, ""},
    {{"--he"}, {}, 0, Stream::out, ""},
    // Help takes effect where it stands: a fault before it wins, anything after it is unread.
    {{"-v", "--help", "--no_smtp", "--no_pop"}, {}, 0, Stream::out, ""},
    {{"--smtp_port=x", "-h"}, {}, 2, Stream::err, "invalid int value"},
};

TEST(ParseArgs, CommandLines) {
  for (const Case& c : CASES) {
    std::string line;
    for (const auto& a : c.argv) line += " " + a;
    SCOPED_TRACE("vaneproxy" + line);
    std::ostringstream out, err;
    ParseResult r = parse_args(c.argv, out, err);
    EXPECT_EQ(r.exit_status, c.status);
    // Both sides are true when nothing is expected on this stream, so unwanted output fails as
    // surely as missing output.
    EXPECT_EQ(out.str().empty(), c.text != Stream::out) << out.str();
    EXPECT_EQ(err.str().empty(), c.text != Stream::err) << err.str();
    if (c.text == Stream::out) {
      EXPECT_TRUE(out.str().starts_with("usage: vaneproxy ")) << out.str();
    }
    if (c.text == Stream::err) {
      // The usage, then one line naming the program and the fault.
      const std::string text = err.str();
      EXPECT_TRUE(text.starts_with("usage: vaneproxy ")) << text;
      // The search below relies on this final line end. ASSERT leaves the whole test, so the cases
      // after a failing one are not run.
      ASSERT_TRUE(text.ends_with("\n")) << text;
      // Starting at size - 2 steps over the final line end, so rfind meets the one before the last
      // line. For "a\nb\n" it starts at 2, finds 1 and the last line begins at 2.
      const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
      EXPECT_TRUE(last.starts_with("vaneproxy: error: ")) << text;
      EXPECT_NE(last.find(c.fault), std::string::npos) << text;
    }
    if (!c.status) {
      // Starts from the defaults that Args sets itself, so a changed default needs no change in
      // rows that don't concern it.
      Args expected;
      c.expect(expected);
      EXPECT_EQ(fields(r.args), fields(expected));
    }
  }
}

TEST(ParseArgs, HelpListsOptionsInOrderWithDefaults) {
  std::ostringstream out, err;
  parse_args({"--help"}, out, err);
  const std::string help = out.str();
  EXPECT_NE(help.find("[-h] [--version] [-v] [--email EMAIL] [--no_smtp | --no_pop]"), std::string::npos)
      << help;
  EXPECT_NE(help.find("[-f CLIENT_SECRET_FILE]"), std::string::npos) << help;
  const std::string entries[] = {
      "-h, --help",
      "show this help message and exit",
      "--version",
      "show version and exit",
      "-v, --verbose",
      "increase output verbosity",
      "--email EMAIL",
      "Your email address",
      "--no_smtp",
      "disable smtp proxy",
      "--no_pop",
      "disable pop proxy",
      "--smtp_port SMTP_PORT",
      "smtp listen port (default: 8025)",
      "--pop_port POP_PORT",
      "pop listen port (default: 8110)",
      "--ca_file CA_FILE",
      "CA file",
      "-f CLIENT_SECRET_FILE, --client_secret_file CLIENT_SECRET_FILE",
      "client secret file",
      "--show-certificate",
      "show the local TLS certificate and exit",
  };
  // The usage above this heading already names options such as "--version", so a search from the
  // top could find them there and miss a gap in the list.
  std::size_t at = help.find("\noptions:\n");
  ASSERT_NE(at, std::string::npos) << help;
  for (const std::string& entry : entries) {
    std::size_t found = help.find(entry, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << entry << "\n" << help;
    // Moving past each find makes the order count: an entry that stands before its predecessor is
    // no longer found.
    at = found + entry.size();
  }
  // The placeholder must have been replaced by the real default, as in "(default: 8025)".
  EXPECT_EQ(help.find("%(default)s"), std::string::npos);
  // Measures each line without its line end; 78 characters are the most allowed.
  for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 78u) << help.substr(start, end - start);
}

}  // namespace
}  // namespace vaneproxy
