/*
 * Checks how a client configuration document, the command line and a few helpers turn into the
 * settings the proxy runs with. Most tests write a JSON document into a temporary folder, point
 * Params::path at it, call reset() and compare the fields, or the text of info(), with what is
 * expected. The rest cover host and port splitting, Base64, the search for the machine's own
 * address, and start_engine, which goes from an argument list to filled process-wide objects.
 * scope_relaxation, args and params are shared by the whole process, so the tests set or restore
 * them around their cases.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "test_ca.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/config/startup.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/proto/base64.hpp"

namespace vaneproxy {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test for the documents it writes.
class WithTempDir : public ::testing::Test {
 protected:
  // Writing a name again replaces the file under the same path, which the re-read test relies on.
  // The stream is a temporary, so it is flushed and closed before the path is returned; binary
  // mode keeps line ends as given.
  std::string write(const std::string& name, const std::string& text) {
    fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

  TempDir temp_;
  // Declared after temp_ because members are initialised in order and this reference binds to a
  // member of temp_.
  const fs::path& dir_ = temp_.path;
};

// Holds only the four plain keys, so every "_" setting falls to its default. The text must end in
// exactly "}}", which doc_with counts on.
const char* const PLAIN_DOC =
    R"({"installed":{"client_id":"id1","client_secret":"s1","auth_uri":"https://a.test/auth",)"
    R"("token_uri":"https://a.test/token"}})";

// Puts the keys inside "installed" by inserting before the last two characters, the closing
// braces. The comma is added here, so the argument must hold at least one key and no leading
// comma: "_scopes":[] gives ...token","_scopes":[]}}.
std::string doc_with(const std::string& extension_keys) {
  std::string doc = PLAIN_DOC;
  return doc.insert(doc.size() - 2, "," + extension_keys);
}

const std::string POP_OUTLOOK = "https://outlook.office.com/POP.AccessAsUser.All";
const std::string SMTP_OUTLOOK = "https://outlook.office.com/SMTP.Send";

// The built-in document's identity comes from the build, which a test cannot know.
const std::string FROM_BUILD = "(build setting)";

// The defaults are the values expected for PLAIN_DOC, so a row names just what differs. Rows use
// designated initialisers, which must follow the order of the fields here.
struct ResetCase {
  const char* name;
  std::string document;  // empty: the built-in document
  // Without a value, reset gets a null pointer; that differs from settings whose texts are empty,
  // which a row of its own covers.
  std::optional<ParentSettings> parent = std::nullopt;
  std::string error = "";  // non-empty: reset fails with a message holding this
  std::string client_id = "id1";
  std::string client_secret = "s1";
  std::vector<std::string> scopes = {"https://mail.google.com/"};
  int mode = DEFAULT_MODE;
  bool relaxed = false;
  std::string pop = "pop.gmail.com:995";
  std::string smtp = "smtp.gmail.com:465";
  std::string imap = "imap.gmail.com:993";
  int redirect_port = 8080;
};

ParentSettings settings(std::string id, std::string secret) {
  ParentSettings s;
  s.client_id = std::move(id);
  s.client_secret = std::move(secret);
  return s;
}

// The scope rows pin down two separate outcomes. A single Outlook scope changes neither; Outlook
// first of two relaxes scopes but keeps the default mode; Outlook second also selects MS_MODE,
// which changes the default IMAP server alone, POP and SMTP staying at Gmail. A server given
// without a port gets the usual one, so "pop.example.net" becomes port 995. The strings used here
// are defined above because namespace-scope objects are initialised in order of definition.
const ResetCase RESET_CASES[] = {
    {.name = "plain file, every default", .document = PLAIN_DOC},
    {.name = "one Outlook scope: default mode, strict scopes",
     .document = doc_with(R"("_scopes":[")" + POP_OUTLOOK + R"("])"),
     .scopes = {POP_OUTLOOK}},
    {.name = "second scope Outlook: Microsoft mode, relaxed",
     .document = doc_with(R"("_scopes":["offline_access",")" + SMTP_OUTLOOK + R"("])"),
     .scopes = {"offline_access", SMTP_OUTLOOK},
     .mode = MS_MODE,
     .relaxed = true,
     .imap = "outlook.office365.com:993"},
    {.name = "only the first scope Outlook: default mode, relaxed",
     .document = doc_with(R"("_scopes":[")" + POP_OUTLOOK + R"(","offline_access"])"),
     .scopes = {POP_OUTLOOK, "offline_access"},
     .relaxed = true},
    {.name = "empty scope list", .document = doc_with(R"("_scopes":[])"), .scopes = {}},
    {.name = "servers and redirect port",
     .document = doc_with(R"("_pop_server":"pop.example.net","_smtp_server":"smtp.example.net:587",)"
                          R"("_imap_server":"imap.example.net:1993","_redirect_port":9000)"),
     .pop = "pop.example.net:995",
     .smtp = "smtp.example.net:587",
     .imap = "imap.example.net:1993",
     .redirect_port = 9000},
    {.name = "Microsoft mode with an IMAP server of its own",
     .document = doc_with(R"("_scopes":["offline_access",")" + SMTP_OUTLOOK + R"("],"_imap_server":"imap.example.net")"),
     .scopes = {"offline_access", SMTP_OUTLOOK},
     .mode = MS_MODE,
     .relaxed = true,
     .imap = "imap.example.net:993"},
    {.name = "settings override identity, document lacks client_id",
     .document = R"({"installed":{"client_secret":"s1","auth_uri":"u","token_uri":"t"}})",
     .parent = settings("pid", "psecret"),
     .client_id = "pid",
     .client_secret = "psecret"},
    {.name = "empty settings take the document's identity",
     .document = PLAIN_DOC,
     .parent = settings("", "")},
    {.name = "built-in document", .document = "", .client_id = FROM_BUILD, .client_secret = FROM_BUILD},
    {.name = "built-in document with settings",
     .document = "",
     .parent = settings("pid", "psecret"),
     .client_id = "pid",
     .client_secret = "psecret"},
    {.name = "no installed object",
     .document = R"({"web":{"client_id":"id1"}})",
     .error = R"(Client configuration has no "installed" object)"},
    {.name = "installed is no object",
     .document = R"({"installed":"x"})",
     .error = R"(Client configuration has no "installed" object)"},
    {.name = "client_id missing",
     .document = R"({"installed":{"client_secret":"s1"}})",
     .error = R"(Client configuration has no "client_id")"},
    {.name = "client_secret missing",
     .document = R"({"installed":{"client_id":"id1"}})",
     .error = R"(Client configuration has no "client_secret")"},
    {.name = "not JSON", .document = "{installed", .error = "is not JSON"},
    {.name = "scopes not a list of text",
     .document = doc_with(R"("_scopes":"https://mail.google.com/")"),
     .error = R"("_scopes" is not a list of text)"},
    {.name = "redirect port not a number",
     .document = doc_with(R"("_redirect_port":"8080")"),
     .error = R"("_redirect_port" is not a whole number)"},
};

class Reset : public WithTempDir {};

TEST_F(Reset, Documents) {
  for (const ResetCase& c : RESET_CASES) {
    SCOPED_TRACE(c.name);
    Params p;
    if (!c.document.empty()) p.path = write("client.json", c.document);
    const ParentSettings* identity = c.parent ? &*c.parent : nullptr;
    // Starts from the opposite of the expected value, so a reset that does not write the flag
    // fails the check below instead of passing on a leftover.
    scope_relaxation = !c.relaxed;
    // Only std::runtime_error is caught; another exception type leaves the loop and fails the
    // test. Expected failures skip the field checks, which describe a successful reset.
    if (!c.error.empty()) {
      try {
        p.reset(identity);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    p.reset(identity);
    if (c.client_id != FROM_BUILD) {
      EXPECT_EQ(p.client_id, c.client_id);
    }
    if (c.client_secret != FROM_BUILD) {
      EXPECT_EQ(p.client_secret, c.client_secret);
    }
    // The OAuth client reads its identity from the document.
    EXPECT_EQ(p.client_config["installed"]["client_id"], p.client_id);
    // In the override row the document says "s1" while the settings say "psecret", so this holds
    // only if reset writes the chosen identity back into client_config.
    EXPECT_EQ(p.client_config["installed"]["client_secret"], p.client_secret);
    EXPECT_EQ(p.scopes, c.scopes);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(scope_relaxation.load(), c.relaxed);
    EXPECT_EQ(p.remote_pop_host + ":" + std::to_string(p.remote_pop_port), c.pop);
    EXPECT_EQ(p.remote_imap_host + ":" + std::to_string(p.remote_imap_port), c.imap);
    EXPECT_EQ(p.remote_smtp_host + ":" + std::to_string(p.remote_smtp_port), c.smtp);
    EXPECT_EQ(p.redirect_port, c.redirect_port);
  }
}

// The message must name both the file and the system's reason, so that a user can tell which path
// was wrong and why.
TEST_F(Reset, MissingFileIsAnError) {
  Params p;
  p.path = (dir_ / "absent.json").string();
  try {
    p.reset();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST_F(Reset, ReadsTheFileAnewAndReturnsToTheBuiltInDocument) {
  Params p;
  p.path = write("client.json", doc_with(R"("_scopes":["a",")" + SMTP_OUTLOOK + R"("])"));
  p.reset();
  ASSERT_EQ(p.mode, MS_MODE);
  ASSERT_TRUE(scope_relaxation);

  // Same path, new content: p.path is untouched, so the new host shows up only if reset opens the
  // file again. This document has no "_scopes", so the mode must also fall back from MS_MODE.
  write("client.json", doc_with(R"("_pop_server":"changed.test:1995")"));
  p.reset();
  EXPECT_EQ(p.mode, DEFAULT_MODE);
  EXPECT_EQ(p.remote_pop_host, "changed.test");
  EXPECT_EQ(p.remote_pop_port, 1995);

  p.path = write("client.json", doc_with(R"("_scopes":["a",")" + SMTP_OUTLOOK + R"("])"));
  p.reset();
  ASSERT_EQ(p.mode, MS_MODE);
  // Clearing the path selects the built-in document. The token_uri check at the end shows that
  // client_config itself was replaced, not just the fields derived from it.
  p.path = std::nullopt;
  p.reset();
  EXPECT_EQ(p.mode, DEFAULT_MODE);
  EXPECT_FALSE(scope_relaxation);
  EXPECT_EQ(p.scopes, std::vector<std::string>{"https://mail.google.com/"});
  EXPECT_EQ(p.client_config["installed"]["token_uri"], "https://oauth2.googleapis.com/token");
}

// Fixes the order in which reset stores its results: client_config, then client_id, then
// client_secret, with the servers later. The second document lacks client_secret, so the first two
// are new after the throw while "s1" and first.test remain.
TEST_F(Reset, FailureLeavesTheLaterFieldsAsTheyWere) {
  Params p;
  p.path = write("client.json", doc_with(R"("_pop_server":"first.test")"));
  p.reset();
  p.path = write("client.json", R"({"installed":{"client_id":"new","_pop_server":"second.test"}})");
  EXPECT_THROW(p.reset(), std::runtime_error);
  EXPECT_EQ(p.client_config["installed"]["client_id"], "new");
  EXPECT_EQ(p.client_id, "new");
  EXPECT_EQ(p.client_secret, "s1");
  EXPECT_EQ(p.remote_pop_host, "first.test");
}

TEST(BuiltInDocument, LayoutAndNoCompiledInCredential) {
  const std::string data = CLIENT_SECRET_DATA;
  std::istringstream lines(data);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].starts_with("    ")) << i;
    // A full line is 4 spaces of indent plus 76 Base64 characters, which carry 57 bytes; only the
    // last line may be shorter.
    if (i + 1 < all.size())
      EXPECT_EQ(all[i].size(), 80u) << i;
    else
      EXPECT_LE(all[i].size(), 80u);
  }
  // The indented text is decoded as it stands, since base64_decode skips spaces and line ends.
  const std::string json = base64_decode(data);
  EXPECT_EQ(json.find(' '), std::string::npos) << json;
  std::size_t at = 0;
  for (const char* key : {"installed", "client_id", "project_id", "auth_uri", "token_uri",
                          "auth_provider_x509_cert_url", "client_secret", "redirect_uris"}) {
    // Each search starts where the previous key was found, so a key that comes too early is
    // reported as missing. The order is checked on the text because nlohmann::json sorts object
    // keys when it parses.
    std::size_t found = json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
  const auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["installed"]["client_id"], "");
  EXPECT_EQ(doc["installed"]["client_secret"], "");
  EXPECT_EQ(doc["installed"]["redirect_uris"],
            nlohmann::json({"urn:ietf:wg:oauth:2.0:oob", "http://localhost"}));
}

// Params is used without a reset here, so the constructor alone must leave it with the built-in
// document loaded.
TEST(Info, BuiltInDocument) {
  EXPECT_EQ(Params().info(),
            "_scopes: ['https://mail.google.com/']\n"
            "_pop_server: pop.gmail.com:995\n"
            "_smtp_server: smtp.gmail.com:465\n"
            "_imap_server: imap.gmail.com:993\n"
            "_redirect_port: 8080\n"
            "\n"
            "auth_uri: https://accounts.google.com/o/oauth2/auth\n"
            "token_uri: https://oauth2.googleapis.com/token");
}

// Single quotes are the rule; double quotes are used when the text holds a single quote and no
// double quote. With both present, single quotes stay outside and the inner one is escaped.
TEST(Info, ScopeListRendering) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"a", "b c"}, "['a', 'b c']"},
      {{"it's"}, R"(["it's"])"},
      {{"it's \"x\""}, R"(['it\'s "x"'])"},
      {{"say \"x\""}, R"(['say "x"'])"},
      {{"a\\b"}, R"(['a\\b'])"},
      {{"\t\n\r\x01\x7f"}, R"(['\t\n\r\x01\x7f'])"},
      {{"\xc2\x85\xc3\xa9"}, "['\\x85\xc3\xa9']"},  // C1 control escaped, other letters kept
  };
  Params p;
  for (const auto& [scopes, rendered] : cases) {
    p.scopes = scopes;
    const std::string info = p.info();
    // Cutting at the first line end is sound even for the scope that contains one, because it is
    // rendered as a backslash and an "n".
    EXPECT_EQ(info.substr(0, info.find('\n')), "_scopes: " + rendered);
  }
}

class InfoFile : public WithTempDir {};

TEST_F(InfoFile, ShowsNoCredentialAndNeedsBothEndpoints) {
  Params p;
  p.path = write("client.json", doc_with(R"("_scopes":["it's"])"));
  p.reset();
  const std::string info = p.info();
  EXPECT_TRUE(info.starts_with("_scopes: [\"it's\"]\n")) << info;
  EXPECT_TRUE(info.ends_with("\nauth_uri: https://a.test/auth\ntoken_uri: https://a.test/token")) << info;
  EXPECT_EQ(info.find("id1"), std::string::npos);
  EXPECT_EQ(info.find("s1"), std::string::npos);

  // Without token_uri the document still passes reset; info is what demands both endpoints and
  // throws.
  p.path = write("client.json", R"({"installed":{"client_id":"i","client_secret":"s",)"
                                R"("auth_uri":"u"}})");
  p.reset();
  EXPECT_THROW(p.info(), std::runtime_error);
}

// The split is at the last colon, so "a:b:110" gives host "a:b". A port that is not one whole
// number, or does not fit, gives the default: "5 5" and 99999999999 both end as 995. Sign and
// surrounding spaces are accepted, and no range is enforced, so -1 comes back as it is.
TEST(ParseHostport, EdgeCases) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"pop.example.net", "pop.example.net", 995},
      {"pop.example.net:", "pop.example.net", 995},
      {"pop.example.net:pop3s", "pop.example.net", 995},
      {"pop.example.net:1995", "pop.example.net", 1995},
      {"a:b:110", "a:b", 110},
      {"[::1]:993", "[::1]", 993},
      {":25", "", 25},
      {"", "", 995},
      {"host: +587 ", "host", 587},
      {"host:-1", "host", -1},
      {"host:5 5", "host", 995},
      {"host:99999999999", "host", 995},
  };
  for (const auto& [text, host, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_hostport(text, 995), std::make_pair(host, port));
  }
}

TEST(Base64, Encode) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string. Bytes
  // 00 FF FE split into the 6-bit values 0, 15, 63 and 62, giving "AP/+" and covering the last two
  // symbols of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(base64_encode(data), text);
}

TEST(Base64, DecodeSkipsForeignBytesAndStopsAtPadding) {
  // Padding counts only once a group has enough data: the leading "=" of "=Zg==" is ignored, while
  // the completed "Zg==" ends decoding and drops the "Zm9v" after it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Zm9v YmFy\r\n", "foobar"},
      {"    Zm9v\n    YmE=", "fooba"},
      {"Z!g=@=", "f"},
      {"=Zg==", "f"},
      {"Zg==Zm9v", "f"},
      {"Zm8=", "fo"},
  };
  for (const auto& [text, data] : cases) EXPECT_EQ(base64_decode(text), data) << text;

  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  // Lengths 0 to 3 cover each remainder modulo 3, and 256 (85 groups and 1 byte over) runs all
  // byte values through with padding at the end.
  for (std::size_t n : {0, 1, 2, 3, 256})
    EXPECT_EQ(base64_decode(base64_encode(every_byte.substr(0, n))), every_byte.substr(0, n));
}

// One character beyond a full group carries 6 bits, too few for a byte, so it gets a message of
// its own however much padding follows. The number in it counts data characters alone: "Zm9vY==="
// reports 5.
TEST(Base64, DecodeRefusesWrongPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Incorrect padding"},
      {"Zg=", "Incorrect padding"},
      {"Zm9", "Incorrect padding"},
      {"Zm9vYg", "Incorrect padding"},
      {"Z", "number of data characters (1) cannot be 1 more than a multiple of 4"},
      {"Zm9vY===", "number of data characters (5) cannot be 1 more than a multiple of 4"},
  };
  for (const auto& [text, message] : cases) {
    try {
      base64_decode(text);
      ADD_FAILURE() << text << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(GetIp, GivesAnAddressOfThisMachine) {
  const std::string ip = get_ip();
  std::error_code error;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(ip, error);
  ASSERT_FALSE(error) << ip;
  // Only an address of this machine can be bound.
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  // Port 0 lets the system pick a free port, so the result depends on the address alone.
  socket.bind({address, 0}, error);
  EXPECT_FALSE(error) << ip << ": " << error.message();
}

TEST(GetIp, WithoutRouteFallsBackToLoopback) {
#ifdef _WIN32
  GTEST_SKIP() << "a process without any route needs a network namespace of Linux";
#else
  // A fresh network namespace has no route at all (not even an active loopback).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace is changed in a child process, so the test program keeps its own network. The
  // child reports through the pipe.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string result = "unshare failed";
    // The new user namespace is what lets an ordinary user create a network namespace. Where the
    // system forbids it, the preset text stays and the parent skips the test.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) result = get_ip();
    // The child then leaves through _exit, so it runs no exit handlers and does not flush output
    // buffers copied by the fork.
    [[maybe_unused]] auto n = ::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[64];
  // Reads until end of file, which arrives only when every write end is closed; hence the parent
  // closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (result == "unshare failed") GTEST_SKIP() << "no network namespace allowed here";
  EXPECT_EQ(result, "127.0.0.1");
#endif
}

// start_engine works on the process-wide objects: each case starts from and restores them.
class StartEngine : public WithTempDir {
 protected:
  void SetUp() override {
    WithTempDir::SetUp();
    saved_args_ = args;
    saved_params_ = params;
    // The callback holds a pointer to this fixture, so TearDown must replace the target before the
    // fixture is destroyed.
    set_output(std::make_shared<const OutputTarget>([this](std::string_view piece) {
      std::lock_guard lock(mutex_);
      output_ += piece;
    }));
    // rdbuf returns the previous buffer. It has to be put back in TearDown, since std::cout would
    // otherwise write into a destroyed stream.
    old_out_ = std::cout.rdbuf(cout_.rdbuf());
    old_err_ = std::cerr.rdbuf(cerr_.rdbuf());
  }
  void TearDown() override {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    set_output(nullptr);
    args = saved_args_;
    params = saved_params_;
    WithTempDir::TearDown();
  }

  // Builds a C-style argument vector: program name first, null pointer last and not counted. The
  // name is inserted before any pointer is taken, because the insertion moves the strings. An
  // empty result means the engine may go on; a number is the exit status.
  std::optional<int> start(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "vaneproxy");
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return start_engine(static_cast<int>(argv.size()), pointers.data());
  }

  std::mutex mutex_;
  std::string output_;
  std::ostringstream cout_, cerr_;

 private:
  Args saved_args_;
  Params saved_params_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
};

TEST_F(StartEngine, BuildsTheProcessWideObjects) {
  const std::string file = write("client.json", doc_with(R"("_smtp_server":"smtp.test:587")"));
  // Status 1 stands for an unreadable document, 2 for arguments that leave nothing to run, 0 for
  // help. The port tells the documents apart: 465 from the built-in one, 587 from the file.
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> status;
    std::string output;  // engine output
    std::string error;   // part of standard error
    bool ip_found = false;
    int smtp_port = 465;  // shows which document was loaded
  };
  const Case cases[] = {
      {{"--email", "Me@Example.com", "-v"}, std::nullopt, "email: Me@Example.com\n", "", true},
      {{"--email", "Me@Example.com"}, std::nullopt, "", "", true},
      // The settings file may still turn SMTP on: the address is found all the same.
      {{"--no_smtp", "-v"}, std::nullopt, "", "", true},
      {{"-f", file, "--no_pop"}, std::nullopt, "", "", true, 587},
      {{"-f", (dir_ / "absent.json").string()}, 1, "", "vaneproxy: error: Cannot read", false},
      {{"--no_smtp", "--no_pop"}, 2, "", "vaneproxy: error: argument --no_pop", false},
      {{"--help"}, 0, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.front());
    // params outlives each case, so an address found earlier would make the failing rows, which
    // expect none, see one.
    args = Args();
    params.email.reset();
    params.ip_addr.reset();
    output_.clear();
    cerr_.str("");
    EXPECT_EQ(start(c.argv), c.status);
    EXPECT_EQ(output_, c.output);
    if (c.error.empty())
      EXPECT_EQ(cerr_.str(), "");
    else
      EXPECT_NE(cerr_.str().find(c.error), std::string::npos) << cerr_.str();
    EXPECT_EQ(params.ip_addr.has_value(), c.ip_found);
    if (c.status) continue;
    EXPECT_EQ(params.path, args.client_secret_file);
    EXPECT_EQ(params.email, args.email);
    EXPECT_EQ(params.remote_smtp_port, c.smtp_port);
  }
}

}  // namespace
}  // namespace vaneproxy
