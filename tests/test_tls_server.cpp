// TLS toward the mail client: the loopback certificate as it is made, kept and replaced; the
// upgrade of a plain connection, met by clients that verify the certificate (OpenSSL, msmtp,
// fetchmail); and the sign of a client that begins TLS on a plain port.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "line_client.hpp"
#include "settings_store.hpp"
#include "test_ca.hpp"
#include "test_paths.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/platform/sigpipe.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

#ifndef _WIN32
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The fingerprint that the openssl program gives for a certificate file: "AB:CD:...".
std::string openssl_fingerprint(const fs::path& cert_file, const std::string& hash) {
  const CommandResult result =
      run_command("openssl x509 -noout -fingerprint -" + hash + " -in '" + cert_file.string() + "'");
  EXPECT_EQ(result.status, 0);
  const std::size_t equals = result.output.find('=');
  if (equals == std::string::npos) return "(no fingerprint in: " + result.output + ")";
  std::string fingerprint = result.output.substr(equals + 1);
  while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
  return fingerprint;
}
#else
// The fingerprint as the openssl program gives it for a certificate file, "AB:CD:...", which
// Windows does not have: the hash of the first PEM block's bytes, taken without reading them as
// a certificate.
std::string openssl_fingerprint(const fs::path& cert_file, const std::string& hash) {
  const std::string text = read_file(cert_file);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &size) != 1) return "(no PEM block in the file)";
  const std::string type = name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size,
                                 EVP_get_digestbyname(hash.c_str()), nullptr) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (type != "CERTIFICATE") return "(a " + type + " block, not a certificate)";
  if (!hashed) return "(no " + hash + " digest)";
  std::string fingerprint;
  for (unsigned int i = 0; i < digest_size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    fingerprint += pair;
  }
  return fingerprint;
}
#endif

bool ipv6_loopback_available() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(asio::ip::tcp::v6(), error);
  if (!error) acceptor.bind({asio::ip::make_address("::1"), 0}, error);
  return !error;
}

// Listens on `address` and runs `serve` on the first connection, as a session runs, on a thread
// of its own; what `serve` throws is kept as the failure.
class OneConnectionServer {
 public:
  using Serve = std::function<asio::awaitable<void>(Connection&)>;

  OneConnectionServer(const std::string& address, Serve serve, std::chrono::milliseconds time_limit = 10s)
      : acceptor_(io_, {asio::ip::make_address(address), 0}) {
    ignore_sigpipe();  // as every run of the engine does: OpenSSL writes with write(2)
    asio::co_spawn(io_, run(std::move(serve), time_limit), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneConnectionServer() { join(); }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }
  // Waits until `serve` has ended: its failure's message, empty when it went through.
  std::string failure() {
    join();
    return failure_;
  }

 private:
  asio::awaitable<void> run(Serve serve, std::chrono::milliseconds time_limit) {
    try {
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      Connection client(std::move(socket));
      client.set_time_limit(time_limit, "mail client");
      co_await serve(client);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  // A client that never came must not hold the test: the accept that still waits for it ends.
  void join() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string failure_;
  std::thread thread_;
};

// A POP3 session's steps around STLS: greets, answers the first command with the go-ahead,
// upgrades, and echoes one line over TLS.
OneConnectionServer::Serve upgrade_and_echo(std::shared_ptr<asio::ssl::context> tls) {
  return [tls](Connection& client) -> asio::awaitable<void> {
    co_await client.write("+OK ready\r\n");
    const std::string command = co_await client.read_line();
    co_await client.write("+OK Begin TLS\r\n");
    co_await client.start_tls_server(tls);
    const std::string line = co_await client.read_line();
    co_await client.write(line);
  };
}

// A mail client on OpenSSL that trusts `trust_file` alone and requires the certificate to name
// `name` (OpenSSL's own host or address check): greeting, STLS, handshake, then one line over
// TLS. Returns the line that came back; throws when the handshake fails.
std::string stls_exchange(const fs::path& trust_file, const std::string& address, int port,
                          const std::string& name, const std::string& line) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(trust_file.string());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  X509_VERIFY_PARAM* check = SSL_get0_param(stream.native_handle());
  std::error_code not_an_address;
  asio::ip::make_address(name, not_an_address);
  if (not_an_address)
    X509_VERIFY_PARAM_set1_host(check, name.c_str(), 0);
  else
    X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str());
  stream.next_layer().connect({asio::ip::make_address(address), static_cast<unsigned short>(port)});
  std::string text;
  // The server says nothing more until it has been answered: each read ends with its line.
  asio::read_until(stream.next_layer(), asio::dynamic_buffer(text), "\r\n");
  asio::write(stream.next_layer(), asio::buffer(std::string_view("STLS\r\n")));
  text.clear();
  asio::read_until(stream.next_layer(), asio::dynamic_buffer(text), "\r\n");
  EXPECT_EQ(text, "+OK Begin TLS\r\n");
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(line));
  text.clear();
  asio::read_until(stream, asio::dynamic_buffer(text), "\r\n");
  return text;
}

class LocalCertificateTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path store_ = temp_.path / "share" / "Mailvane";
  const fs::path key_file_ = store_ / LOCAL_TLS_KEY_FILE;
  const fs::path cert_file_ = store_ / LOCAL_TLS_CERT_FILE;
};

TEST_F(LocalCertificateTest, MadeOnceOwnerOnlyAndReused) {
  const LocalCertificate made = load_or_make_local_certificate(store_);
  EXPECT_EQ(made.cert_file, cert_file_);
#ifndef _WIN32  // on Windows an access list: tests/windows/test_platform_windows.cpp
  EXPECT_EQ(mode_of(store_), 0700u);
  EXPECT_EQ(mode_of(key_file_), 0600u);
#endif
  EXPECT_EQ(openssl_fingerprint(cert_file_, "sha256"), sha256_fingerprint(made));
  EXPECT_EQ(openssl_fingerprint(cert_file_, "md5"), md5_fingerprint(made));

  // What every client of the listeners relies on.
  char group[64] = "";
  EVP_PKEY_get_group_name(made.key.get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_self_signed(made.cert.get(), 1), 1);
  time_t nine_years_on = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                              std::chrono::hours(24 * 365 * 9));
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(made.cert.get()), &nine_years_on), 0);

  // The next start finds the pair and leaves it as it is; a temporary copy of the key that a
  // killed make left behind goes.
  const std::string key_text = read_file(key_file_), cert_text = read_file(cert_file_);
  const fs::path leftover = store_ / (std::string(LOCAL_TLS_KEY_FILE) + ".Ab12Cd");
  write_file(leftover, key_text);
  const LocalCertificate again = load_or_make_local_certificate(store_);
  EXPECT_EQ(sha256_fingerprint(again), sha256_fingerprint(made));
  EXPECT_EQ(read_file(key_file_), key_text);
  EXPECT_EQ(read_file(cert_file_), cert_text);
  EXPECT_FALSE(fs::exists(leftover));
}

// A certificate for `key` that expired yesterday, otherwise as `model`.
std::string expired_copy(const LocalCertificate& model) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_dup(model.cert.get()), X509_free);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
  X509_sign(cert.get(), model.key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

TEST_F(LocalCertificateTest, PairThatCannotServeIsReplaced) {
  const fs::path other_store = temp_.path / "other";
  const LocalCertificate other = load_or_make_local_certificate(other_store);
  const struct {
    const char* name;
    std::function<void(const LocalCertificate& kept)> spoil;
  } cases[] = {
      {"key missing", [&](const LocalCertificate&) { fs::remove(key_file_); }},
      {"certificate missing", [&](const LocalCertificate&) { fs::remove(cert_file_); }},
      {"key is not PEM", [&](const LocalCertificate&) { write_file(key_file_, "not a key\n"); }},
      {"certificate cut short",
       [&](const LocalCertificate&) { write_file(cert_file_, read_file(cert_file_).substr(0, 200)); }},
      // A crash between the two writes of a make leaves the new key beside the old certificate.
      // Not fs::copy_file: MinGW's libstdc++ takes any two files of one drive for the same file
      // (no inode numbers there) and refuses to overwrite the target.
      {"key of another pair",
       [&](const LocalCertificate&) { write_file(key_file_, read_file(other_store / LOCAL_TLS_KEY_FILE)); }},
      {"certificate expired",
       [&](const LocalCertificate& kept) { write_file(cert_file_, expired_copy(kept)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalCertificate before = load_or_make_local_certificate(store_);
    c.spoil(before);
    const LocalCertificate after = load_or_make_local_certificate(store_);
    EXPECT_NE(sha256_fingerprint(after), sha256_fingerprint(before));
    EXPECT_NE(sha256_fingerprint(after), sha256_fingerprint(other));
    EXPECT_EQ(X509_check_private_key(after.cert.get(), after.key.get()), 1);
    // The new pair is the one on disk: a later start serves the same certificate.
    EXPECT_EQ(openssl_fingerprint(cert_file_, "sha256"), sha256_fingerprint(after));
    EXPECT_EQ(sha256_fingerprint(load_or_make_local_certificate(store_)), sha256_fingerprint(after));
#ifndef _WIN32
    EXPECT_EQ(mode_of(key_file_), 0600u);
#endif
  }
}

// The names a client may connect by, through the upgrade of a plain connection; a client that
// asks for a name the certificate does not carry must refuse it, or the check proves nothing.
TEST_F(LocalCertificateTest, VerifyingClientAcceptsLoopbackNamesAfterUpgrade) {
  const LocalCertificate certificate = load_or_make_local_certificate(store_);
  const auto tls = make_server_context(certificate);
  const bool ipv6 = ipv6_loopback_available();
  const struct {
    std::string address, name;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "localhost", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "mail.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " as " + c.name);
    if (c.address == "::1" && !ipv6) {
      std::printf("no IPv6 loopback here: %s as %s not tried\n", c.address.c_str(), c.name.c_str());
      continue;
    }
    OneConnectionServer server(c.address, upgrade_and_echo(tls));
    std::string echoed, refusal;
    try {
      echoed = stls_exchange(certificate.cert_file, c.address, server.port(), c.name, "CAPA over TLS\r\n");
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (c.accepted) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(echoed, "CAPA over TLS\r\n");
      EXPECT_EQ(server.failure(), "");
    } else {
      EXPECT_NE(refusal.find("certificate verify failed"), std::string::npos) << refusal;
      EXPECT_NE(server.failure(), "");
    }
  }
}

// Each in a single write, so that the server's first read takes the bytes behind the command too.
TEST_F(LocalCertificateTest, ClearBytesBehindTheCommandRefuseTheUpgrade) {
  const auto tls = make_server_context(load_or_make_local_certificate(store_));
  for (const std::string sent : {"STLS\r\nCAPA\r\n", "STARTTLS\r\n\x16\x03\x01"}) {
    SCOPED_TRACE(sent);
    OneConnectionServer server("127.0.0.1", upgrade_and_echo(tls));
    LineClient client(server.port());
    EXPECT_EQ(client.read_line(), "+OK ready\r\n");
    client.send(sent);
    EXPECT_EQ(server.failure(), "The mail client sent bytes in the clear after its request to start TLS");
  }
}

TEST_F(LocalCertificateTest, HandshakeThatNeverComesEndsAtTheTimeLimit) {
  const auto tls = make_server_context(load_or_make_local_certificate(store_));
  OneConnectionServer server("127.0.0.1", upgrade_and_echo(tls), 300ms);
  LineClient client(server.port());
  client.read_line();
  client.send("STLS\r\n");
  EXPECT_EQ(client.read_line(), "+OK Begin TLS\r\n");
  const auto started = std::chrono::steady_clock::now();
  const std::string failure = server.failure();
  EXPECT_NE(failure.find("did not complete"), std::string::npos) << failure;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

#ifndef _WIN32  // the mail programs that use these run on Linux only
// A mail server's dialog around STLS or STARTTLS, enough for a mail program to upgrade and
// carry on over TLS. Keeps the commands that came over TLS: a program that refused the
// certificate sends none.
struct Dialog {
  std::string greeting;
  std::string tls_command, go_ahead;
  std::map<std::string, std::string> in_clear, over_tls;  // reply to each command's verb
  std::string otherwise;
};

const Dialog SMTP_DIALOG{
    "220 localhost ESMTP\r\n",
    "STARTTLS",
    "220 Ready to start TLS\r\n",
    {{"EHLO", "250-localhost\r\n250 STARTTLS\r\n"}, {"QUIT", "221 Bye\r\n"}},
    {{"EHLO", "250 localhost\r\n"}, {"QUIT", "221 Bye\r\n"}},
    "502 Not here\r\n",
};

const Dialog POP3_DIALOG{
    "+OK ready\r\n",
    "STLS",
    "+OK Begin TLS\r\n",
    {{"CAPA", "+OK\r\nSTLS\r\nUSER\r\n.\r\n"}, {"QUIT", "+OK\r\n"}},
    {{"CAPA", "+OK\r\nUSER\r\n.\r\n"}, {"USER", "+OK\r\n"}, {"QUIT", "+OK\r\n"}},
    "-ERR Not here\r\n",
};

OneConnectionServer::Serve run_dialog(const Dialog& dialog, std::shared_ptr<asio::ssl::context> tls,
                                      std::vector<std::string>& over_tls) {
  return [&dialog, tls, &over_tls](Connection& client) -> asio::awaitable<void> {
    co_await client.write(dialog.greeting);
    bool secure = false;
    for (;;) {
      const std::string line = co_await client.read_line();
      if (line.empty()) co_return;
      std::string verb = line.substr(0, line.find_first_of(" \r\n"));
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (secure) over_tls.push_back(verb);
      if (!secure && verb == dialog.tls_command) {
        co_await client.write(dialog.go_ahead);
        co_await client.start_tls_server(tls);
        secure = true;
        continue;
      }
      const auto& replies = secure ? dialog.over_tls : dialog.in_clear;
      const auto reply = replies.find(verb);
      co_await client.write(reply == replies.end() ? dialog.otherwise : reply->second);
      if (verb == "QUIT") co_return;
    }
  };
}
#endif

// msmtp and mpop compare a SHA-256 fingerprint (msmtp stands for both: they share their TLS
// code), fetchmail 6.4 an MD5 one and nothing else; msmtp also takes the file as its trust.
TEST_F(LocalCertificateTest, MailProgramsTrustTheCertificateByFingerprintOrFile) {
#ifdef _WIN32
  GTEST_SKIP() << "msmtp and fetchmail run on the Linux machine only";
#else
  const LocalCertificate certificate = load_or_make_local_certificate(store_);
  const LocalCertificate stranger = load_or_make_local_certificate(temp_.path / "stranger");
  const auto tls = make_server_context(certificate);
  const fs::path home = temp_.path / "home";
  fs::create_directories(home);
  const auto msmtp = [&](const std::string& trust) {
    return [&, trust](int port) {
      return "HOME='" + home.string() +
             "' timeout 20 msmtp --serverinfo --host=127.0.0.1 --port=" + std::to_string(port) +
             " --tls=on --tls-starttls=on " + trust + " 2>&1";
    };
  };
  const auto fetchmail = [&](const std::string& fingerprint) {
    return [&, fingerprint](int port) {
      const fs::path rc = home / "fetchmailrc";
      write_file(rc, "poll 127.0.0.1 port " + std::to_string(port) +
                         " proto POP3 user x password y sslproto 'TLS1.2+' no sslcertck sslfingerprint '" +
                         fingerprint + "'\n");
      fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
      return "HOME='" + home.string() + "' timeout 20 fetchmail -v -f '" + rc.string() + "' 2>&1";
    };
  };
  const struct {
    const char* name;
    const Dialog& dialog;
    std::function<std::string(int port)> command;
    std::string first_over_tls;  // empty: the program refuses the certificate
  } cases[] = {
      {"msmtp, SHA-256", SMTP_DIALOG, msmtp("--tls-fingerprint=" + sha256_fingerprint(certificate)), "EHLO"},
      {"msmtp, another certificate's SHA-256", SMTP_DIALOG,
       msmtp("--tls-fingerprint=" + sha256_fingerprint(stranger)), ""},
      {"msmtp, trust file", SMTP_DIALOG, msmtp("--tls-trust-file='" + certificate.cert_file.string() + "'"),
       "EHLO"},
      {"msmtp, another trust file", SMTP_DIALOG,
       msmtp("--tls-trust-file='" + stranger.cert_file.string() + "'"), ""},
      {"fetchmail, MD5", POP3_DIALOG, fetchmail(md5_fingerprint(certificate)), "CAPA"},
      {"fetchmail, SHA-256", POP3_DIALOG, fetchmail(sha256_fingerprint(certificate)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> over_tls;
    OneConnectionServer server("127.0.0.1", run_dialog(c.dialog, tls, over_tls));
    const CommandResult result = run_command(c.command(server.port()));
    server.failure();  // the dialog has ended: over_tls is complete
    EXPECT_EQ(over_tls.empty() ? "" : over_tls.front(), c.first_over_tls) << result.output;
  }
#endif
}

TEST_F(LocalCertificateTest, ShowCertificatePrintsTheFingerprintsOfTheFileItMakes) {
#ifdef _WIN32
  GTEST_SKIP() << "the store is in the account's roaming AppData folder, which HOME does not move";
#else
  const fs::path home = temp_.path / "home";
  fs::create_directories(home);
  const fs::path store = mailvane::store_dir_for((home / ".local" / "share").string());
  const fs::path cert_file = store / LOCAL_TLS_CERT_FILE;
  const std::string command = "HOME='" + home.string() + "' " + vaneproxy_program() + " --show-certificate";
  const CommandResult first = run_command(command);
  ASSERT_EQ(first.status, 0) << first.output;
  // "label: value" lines; the value is the last word.
  std::map<std::string, std::string> shown;
  std::istringstream lines(first.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << first.output;
    shown[line.substr(0, line.find_first_of(" :"))] = line.substr(line.rfind(' ') + 1);
  }
  EXPECT_EQ(shown["Certificate"], cert_file.string());
  EXPECT_EQ(shown["SHA-256"], openssl_fingerprint(cert_file, "sha256"));
  EXPECT_EQ(shown["MD5"], openssl_fingerprint(cert_file, "md5"));
  EXPECT_EQ(run_command(command).output, first.output);  // the certificate made stays
#endif
}

// The first bytes of a real ClientHello, from an OpenSSL client connecting to a listener that
// only reads.
std::string captured_client_hello() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread client([port = acceptor.local_endpoint().port()] {
    asio::io_context client_io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> stream(client_io, context);
    std::error_code ignored;  // the listener closes without a reply
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ignored);
    stream.handshake(asio::ssl::stream_base::client, ignored);
  });
  asio::ip::tcp::socket socket = acceptor.accept();
  std::string hello(512, '\0');
  hello.resize(socket.read_some(asio::buffer(hello)));
  socket.close();
  client.join();
  return hello;
}

TEST(LooksLikeTlsClientHello, FirstBytes) {
  const std::string hello = captured_client_hello();
  using namespace std::string_literals;
  const struct {
    std::string first_bytes;
    bool tls;
  } cases[] = {
      {hello, true},
      {hello.substr(0, 6), true},
      {hello.substr(0, 5), false},           // too few to tell
      {"\x16\x03\x00\x00\x30\x01"s, true},   // SSL 3.0's record version
      {"\x16\x03\x03\x00\x30\x02"s, false},  // a ServerHello
      {"\x15\x03\x03\x00\x02\x02"s, false},  // an alert
      {"\x16\x03\x05\x00\x30\x01"s, false},  // no such version
      {"CAPA\r\n", false},
      {"EHLO x\r\n", false},
      {"STLS\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first_bytes.substr(0, 8)));
    EXPECT_EQ(looks_like_tls_client_hello(c.first_bytes), c.tls);
  }
}

}  // namespace
