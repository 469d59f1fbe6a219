// The Windows platform code on a real (or Wine's) Windows: the owner of loopback connections,
// owner-only files, starting programs, console output, the trusted roots and the data folder.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "settings_store.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/net/tls_client.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/platform/launch.hpp"
#include "vaneproxy/platform/peer_account.hpp"
#include "vaneproxy/platform/private_file.hpp"
#include "vaneproxy/platform/system_roots.hpp"
#include "vaneproxy/platform/utf8_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vaneproxy;
using asio::ip::tcp;

// Wine (which runs these tests on Linux) names no process in its TCP table, and keeps no access
// lists of files: it maps them to the Unix file modes and back.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// --- Who holds a loopback connection ---------------------------------------------------------

// A TCP table as GetExtendedTcpTable gives it, from rows in host order.
struct Row4 {
  const char* local;
  std::uint16_t local_port;
  const char* remote;
  std::uint16_t remote_port;
  DWORD state;
  DWORD pid;
};

std::string table4(const std::vector<Row4>& rows) {
  std::string table(offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID), '\0');
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(table.data(), &count, sizeof count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MIB_TCPROW_OWNER_PID row{};
    const auto local = asio::ip::make_address_v4(rows[i].local).to_bytes();
    const auto remote = asio::ip::make_address_v4(rows[i].remote).to_bytes();
    std::memcpy(&row.dwLocalAddr, local.data(), local.size());
    std::memcpy(&row.dwRemoteAddr, remote.data(), remote.size());
    row.dwLocalPort = htons(rows[i].local_port);
    row.dwRemotePort = htons(rows[i].remote_port);
    row.dwState = rows[i].state;
    row.dwOwningPid = rows[i].pid;
    std::memcpy(table.data() + offsetof(MIB_TCPTABLE_OWNER_PID, table) + i * sizeof row, &row, sizeof row);
  }
  return table;
}

std::string table6(const std::vector<Row4>& rows) {
  std::string table(offsetof(MIB_TCP6TABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCP6ROW_OWNER_PID), '\0');
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(table.data(), &count, sizeof count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MIB_TCP6ROW_OWNER_PID row{};
    const auto local = asio::ip::make_address_v6(rows[i].local).to_bytes();
    const auto remote = asio::ip::make_address_v6(rows[i].remote).to_bytes();
    std::memcpy(row.ucLocalAddr, local.data(), local.size());
    std::memcpy(row.ucRemoteAddr, remote.data(), remote.size());
    row.dwLocalPort = htons(rows[i].local_port);
    row.dwRemotePort = htons(rows[i].remote_port);
    row.dwState = rows[i].state;
    row.dwOwningPid = rows[i].pid;
    std::memcpy(table.data() + offsetof(MIB_TCP6TABLE_OWNER_PID, table) + i * sizeof row, &row, sizeof row);
  }
  return table;
}

TEST(TcpTableOwner, FindsTheProcessOfTheClientsEndOnly) {
  // The mail client's end is 127.0.0.1:50000 (or [::1]:50000), the proxy's 127.0.0.1:1995.
  constexpr DWORD ESTABLISHED = MIB_TCP_STATE_ESTAB;
  struct Case {
    const char* name;
    std::vector<Row4> rows;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"the client's end", {{"127.0.0.1", 50000, "127.0.0.1", 1995, ESTABLISHED, 42}}, 42},
      {"among others",
       {{"127.0.0.1", 1995, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, 7},
        {"127.0.0.1", 1995, "127.0.0.1", 50000, ESTABLISHED, 7},
        {"127.0.0.1", 50001, "127.0.0.1", 1995, ESTABLISHED, 9},
        {"127.0.0.1", 50000, "127.0.0.1", 1995, ESTABLISHED, 42}},
       42},
      // The proxy's own end of the same connection has the addresses the other way round.
      {"the proxy's end only", {{"127.0.0.1", 1995, "127.0.0.1", 50000, ESTABLISHED, 7}}, std::nullopt},
      {"another port of ours", {{"127.0.0.1", 50000, "127.0.0.1", 1996, ESTABLISHED, 42}}, std::nullopt},
      {"another address", {{"127.0.0.2", 50000, "127.0.0.1", 1995, ESTABLISHED, 42}}, std::nullopt},
      {"empty table", {}, std::nullopt},
      // Closed by the client (or closing): nobody to serve, whatever process it names.
      {"time wait", {{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_TIME_WAIT, 0}}, std::nullopt},
      {"fin wait 2", {{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_FIN_WAIT2, 42}}, std::nullopt},
      {"closed", {{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_CLOSED, 42}}, std::nullopt},
      // As the table says: peer_account refuses it.
      {"no process named", {{"127.0.0.1", 50000, "127.0.0.1", 1995, ESTABLISHED, 0}}, 0},
      // A new connection on the ports of one that waits out its time.
      {"after a time wait",
       {{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_TIME_WAIT, 0},
        {"127.0.0.1", 50000, "127.0.0.1", 1995, ESTABLISHED, 43}},
       43},
      {"half closed by the proxy", {{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_CLOSE_WAIT, 42}}, 42},
  };
  const tcp::endpoint client4(asio::ip::make_address("127.0.0.1"), 50000), proxy4(asio::ip::make_address("127.0.0.1"), 1995);
  const tcp::endpoint client6(asio::ip::make_address("::1"), 50000), proxy6(asio::ip::make_address("::1"), 1995);
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_table_owner(table4(c.rows), client4, proxy4), c.owner) << c.name;
    std::vector<Row4> rows6 = c.rows;
    for (auto& row : rows6) {
      row.local = std::strcmp(row.local, "127.0.0.1") == 0 ? "::1" : std::strcmp(row.local, "0.0.0.0") == 0 ? "::" : "::2";
      row.remote = std::strcmp(row.remote, "127.0.0.1") == 0 ? "::1" : std::strcmp(row.remote, "0.0.0.0") == 0 ? "::" : "::2";
    }
    EXPECT_EQ(tcp_table_owner(table6(rows6), client6, proxy6), c.owner) << c.name << " (IPv6)";
  }
}

TEST(TcpTableOwner, RefusesATableCutShort) {
  const tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 50000), proxy(asio::ip::make_address("127.0.0.1"), 1995);
  const std::string whole = table4({{"127.0.0.1", 50000, "127.0.0.1", 1995, MIB_TCP_STATE_ESTAB, 42}});
  for (std::size_t size : {std::size_t{0}, std::size_t{2}, whole.size() - 1})
    EXPECT_THROW(tcp_table_owner(whole.substr(0, size), client, proxy), std::runtime_error) << size;
}

Account account_of(const char* sid_text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidA(sid_text, &sid)) throw std::runtime_error("bad SID text");
  Account account(sid);
  ::LocalFree(sid);
  return account;
}

TEST(Account, ComparesSecurityIdentifiers) {
  const Account own = own_account();
  EXPECT_TRUE(own.text().starts_with("S-1-")) << own.text();
  EXPECT_EQ(account_of(own.text().c_str()), own);
  EXPECT_EQ(account_text(own), own.text());
  struct Case {
    const char* sid;
    bool equal_to_system;
  } cases[] = {
      {"S-1-5-18", true},      // LocalSystem, as text
      {"SY", true},            // LocalSystem, as its SDDL abbreviation
      {"S-1-5-19", false},     // LocalService
      {"S-1-5-18-1", false},   // one sub-authority more
      {"S-1-1-0", false},      // Everyone
  };
  const Account system = account_of("S-1-5-18");
  for (const auto& c : cases) {
    EXPECT_EQ(account_of(c.sid) == system, c.equal_to_system) << c.sid;
    EXPECT_FALSE(account_of(c.sid) == own) << c.sid;
  }
  EXPECT_FALSE(Account() == own);
  EXPECT_FALSE(Account() == Account());
  const unsigned char not_a_sid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_THROW(Account{not_a_sid}, std::invalid_argument);
}

TEST(IsOwnAccount, PassesOnlyTheOwnAccountNamedByTheSystem) {
  struct Case {
    const char* name;
    PeerAccount peer;
    bool passes;
  } cases[] = {
      {"own", {PeerAccount::Holder::account, own_account()}, true},
      {"LocalSystem", {PeerAccount::Holder::account, account_of("S-1-5-18")}, false},
      {"no SID", {PeerAccount::Holder::account, Account()}, false},
      {"nobody", {PeerAccount::Holder::nobody, own_account()}, false},
      // Windows always tells: an untold holder is no reason to let anyone in.
      {"untold", {PeerAccount::Holder::untold}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_account(c.peer), c.passes) << c.name;
}

// A connection made within this process to a listener of its own: its client is this account.
TEST(PeerAccount, NamesThisAccountForItsOwnConnections) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    std::error_code unavailable;
    const tcp::endpoint listening(asio::ip::make_address(loopback), 0);
    acceptor.open(listening.protocol(), unavailable);
    if (!unavailable) acceptor.bind(listening, unavailable);
    if (unavailable) {
      EXPECT_STRNE(loopback, "127.0.0.1") << unavailable.message();
      continue;  // a system without IPv6
    }
    acceptor.listen();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    if (under_wine()) {
      // A system that cannot tell gets no one in.
      EXPECT_THROW(peer_account(served), std::runtime_error) << loopback;
    } else {
      const PeerAccount peer = peer_account(served);
      EXPECT_EQ(peer.holder, PeerAccount::Holder::account) << loopback;
      EXPECT_EQ(peer.account, own_account()) << loopback << ": " << peer.account.text();
      EXPECT_TRUE(is_own_account(peer)) << loopback;
    }

    // Once the client has closed its end, no one holds it who could be served.
    client.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer_account(served).holder, PeerAccount::Holder::nobody) << loopback;
  }
}

// --- Owner-only files ------------------------------------------------------------------------

// A fresh folder under the temporary folder, removed at the end.
struct TempFolder {
  TempFolder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("mailvane-windows-test-" + std::to_string(random()));
    fs::create_directory(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

struct Acl {
  bool is_protected = false;
  std::vector<std::pair<Account, ACCESS_ALLOWED_ACE>> allowed;  // each allowing entry with its account
  int others = 0;                                                // entries of any other kind
};

Acl acl_of(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
  Acl acl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  acl.is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ::GetAce(dacl, i, &entry);
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      acl.allowed.emplace_back(Account(&allowed->SidStart), *allowed);
    } else {
      ++acl.others;
    }
  }
  ::LocalFree(descriptor);
  return acl;
}

void expect_owner_only(const fs::path& path, DWORD inheritance) {
  const Acl acl = acl_of(path);
  EXPECT_TRUE(acl.is_protected) << path;
  EXPECT_EQ(acl.others, 0) << path;
  ASSERT_EQ(acl.allowed.size(), 1u) << path;
  EXPECT_EQ(acl.allowed[0].first, own_account()) << path << ": " << acl.allowed[0].first.text();
  EXPECT_EQ(acl.allowed[0].second.Mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << path;
  EXPECT_EQ(acl.allowed[0].second.Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), inheritance) << path;
}

// Gives Everyone full access to `path`, as a folder opened up by hand would.
void open_up(const fs::path& path) {
  EXPLICIT_ACCESSW everyone{};
  everyone.grfAccessPermissions = GENERIC_ALL;
  everyone.grfAccessMode = GRANT_ACCESS;
  everyone.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  everyone.Trustee.ptstrName = const_cast<wchar_t*>(L"EVERYONE");
  PACL wide = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &everyone, nullptr, &wide), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, wide, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(wide);
  ASSERT_GT(acl_of(path).allowed.size(), 1u) << "the folder was not opened up";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateDirs, CreatesTheMissingFolders) {
  TempFolder temp;
  const fs::path store = temp.path / u8"Jörg" / "Mailvane";
  create_private_dirs(store);
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_NO_THROW(create_private_dirs(store));  // there already
  EXPECT_NO_THROW(create_private_dirs(fs::path()));
  std::ofstream(temp.path / "file") << "x";
  EXPECT_THROW(create_private_dirs(temp.path / "file" / "below"), std::system_error);
}

TEST(PrivateDirs, AreOwnerOnlyAndNarrowAnExistingOne) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no access lists of files";
  TempFolder temp;
  const fs::path parent = temp.path / u8"Jörg", store = parent / "Mailvane";
  create_private_dirs(store);
  for (const fs::path& made : {parent, store}) expect_owner_only(made, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // What is made in it later inherits the entry.
  std::ofstream(store / "plain.txt") << "x";
  EXPECT_EQ(acl_of(store / "plain.txt").allowed.size(), 1u);

  // Opened up later: narrowed again, and what inherited from it with it; the parent that already
  // existed is left alone.
  open_up(parent);
  open_up(store);
  create_private_dirs(store);
  expect_owner_only(store, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(acl_of(store / "plain.txt").allowed.size(), 1u);
  EXPECT_GT(acl_of(parent).allowed.size(), 1u);
}

TEST(ReplacePrivateFile, WritesTheWholeFile) {
  TempFolder temp;
  const fs::path target = temp.path / u8"token-jörg@example.test.json";
  struct Step {
    const char* name;
    std::string content;
  } steps[] = {{"new file", "first\n"}, {"replaced", std::string(100000, 'x')}, {"emptied", ""}};
  for (const auto& step : steps) {
    replace_private_file(target, step.content);
    EXPECT_EQ(read_file(target), step.content) << step.name;
    // Nothing but the target is left in the folder.
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(temp.path)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<fs::path>{target.filename()}) << step.name;
  }
  EXPECT_THROW(replace_private_file(temp.path / "missing" / "file.json", "x"), std::system_error);
  // Replaced while another program reads it, as the tray may read a token file.
  {
    std::ifstream reading(target, std::ios::binary);
    ASSERT_TRUE(reading.is_open());
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      reading.close();
    });
    EXPECT_NO_THROW(replace_private_file(target, "after the reader\n"));
    later.join();
  }
  EXPECT_EQ(read_file(target), "after the reader\n");
}

TEST(ReplacePrivateFile, IsOwnerOnlyWhateverTheFolderGives) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no access lists of files";
  TempFolder temp;
  open_up(temp.path);  // a file that inherited from here would be readable by everyone
  const fs::path target = temp.path / "token-a@example.test.json";
  std::ofstream(target) << "earlier, with the folder's entries";
  ASSERT_GT(acl_of(target).allowed.size(), 1u);
  replace_private_file(target, "secret");
  expect_owner_only(target, 0);
}

TEST(RemoveStaleTemporaries, RemovesOnlyTemporariesOfTheTargets) {
  TempFolder temp;
  struct Case {
    const char* name;
    bool folder;
    bool removed;
  } cases[] = {
      {"token-a.json.Ab12Cd", false, true},
      {"mailvane_ini.json.zzzzzz", false, true},
      {"token-a.json", false, false},          // the target itself
      {"token-a.json.Ab12C", false, false},    // five characters
      {"token-a.json.Ab-2Cd", false, false},   // not a letter or digit
      {"other.json.Ab12Cd", false, false},     // not a target
      {"token-b.json.Ab12Cd", true, false},    // a folder
  };
  for (const auto& c : cases) {
    if (c.folder)
      fs::create_directory(temp.path / c.name);
    else
      std::ofstream(temp.path / c.name) << "secret";
  }
  remove_stale_temporaries(temp.path, [](std::string_view name) {
    return name == "mailvane_ini.json" || name.starts_with("token-");
  });
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(temp.path / c.name), c.removed) << c.name;
  EXPECT_NO_THROW(remove_stale_temporaries(temp.path / "missing", [](std::string_view) { return true; }));
  EXPECT_NO_THROW(remove_stale_temporaries(temp.path / "token-a.json", [](std::string_view) { return true; }));
}

TEST(LocalCertificate, IsMadeOnceAndKept) {
  TempFolder temp;
  const fs::path store = temp.path / "store";
  const LocalCertificate made = load_or_make_local_certificate(store);
  const LocalCertificate kept = load_or_make_local_certificate(store);
  EXPECT_EQ(sha256_fingerprint(made), sha256_fingerprint(kept));
  EXPECT_EQ(kept.cert_file, store / LOCAL_TLS_CERT_FILE);
  if (!under_wine())
    for (const char* file : {LOCAL_TLS_KEY_FILE, LOCAL_TLS_CERT_FILE}) expect_owner_only(store / file, 0);
}

// --- TLS on Windows sockets -------------------------------------------------------------------

// The connection hands OpenSSL the raw SOCKET and waits on it through the event loop itself:
// a whole exchange in both directions, with writes far larger than the socket buffers.
class TlsExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = load_or_make_local_certificate(temp_.path / "store");
    server_tls_ = make_server_context(certificate_);
  }

  // The server answers one line with `reply` and the client reads it all; the error of either
  // side, if any, is rethrown.
  std::string exchange(const std::shared_ptr<asio::ssl::context>& client_tls, const std::string& reply) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = acceptor.local_endpoint().port();
    std::string received;
    std::exception_ptr server_failure, client_failure;
    asio::co_spawn(io, serve(acceptor, reply), [&](std::exception_ptr e) { server_failure = e; });
    asio::co_spawn(io, ask(port, client_tls, received), [&](std::exception_ptr e) { client_failure = e; });
    io.run();
    if (client_failure) std::rethrow_exception(client_failure);
    if (server_failure) std::rethrow_exception(server_failure);
    return received;
  }

  TempFolder temp_;
  LocalCertificate certificate_;
  std::shared_ptr<asio::ssl::context> server_tls_;

 private:
  asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string reply) {
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    tcp::socket socket = co_await std::move(accepting);
    Connection client(std::move(socket));
    auto handshake = client.start_tls_server(server_tls_);
    co_await std::move(handshake);
    auto reading = client.read_line();
    const std::string line = co_await std::move(reading);
    if (line != "HELLO\r\n") throw std::runtime_error("the server heard " + line);
    auto writing = client.write(reply);
    co_await std::move(writing);
    client.close();
  }

  asio::awaitable<void> ask(int port, std::shared_ptr<asio::ssl::context> tls, std::string& received) {
    // connect() keeps a reference to the host name until it has connected.
    const std::string host = "127.0.0.1";
    auto connecting = Connection::connect(host, port, tls);
    Connection server = co_await std::move(connecting);
    auto writing = server.write("HELLO\r\n");
    co_await std::move(writing);
    for (;;) {
      auto reading = server.read_chunk(1 << 20);
      const std::string_view chunk = co_await std::move(reading);
      if (chunk.empty()) break;
      received.append(chunk);
    }
  }
};

TEST_F(TlsExchange, CarriesEveryByteBothWays) {
  const auto client_tls = make_client_context(certificate_.cert_file.string());
  std::string reply;
  for (int i = 0; reply.size() < 4 * 1024 * 1024; ++i) reply += "line " + std::to_string(i) + " of the reply\r\n";
  EXPECT_EQ(exchange(client_tls, reply), reply);
}

// Without the CA file the certificate is not among the system's roots: the handshake must fail.
TEST_F(TlsExchange, VerifiesTheServersCertificate) {
  const auto client_tls = make_client_context(std::nullopt);
  EXPECT_THROW(exchange(client_tls, "never sent\r\n"), std::system_error);
}

// --- Paths from UTF-8 ------------------------------------------------------------------------

TEST(Utf8Path, KeepsNonAsciiNames) {
  struct Case {
    const char* text;
    const wchar_t* wide;
  } cases[] = {
      {"C:\\Users\\J\xc3\xb6rg", L"C:\\Users\\J\u00f6rg"},
      {"\xe2\x9c\x93", L"\u2713"},
      {"\xf0\x9f\x93\xab", L"\U0001F4EB"},  // outside the BMP: a surrogate pair
      {"plain", L"plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_path(c.text).wstring(), c.wide) << c.text;
  EXPECT_EQ(mailvane::store_dir_for("C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming").wstring(),
            L"C:\\Users\\J\u00f6rg\\AppData\\Roaming\\Mailvane");
}

TEST(DataFolder, IsTheRoamingApplicationDataFolder) {
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const fs::path expected(roaming);
  ::CoTaskMemFree(roaming);
  EXPECT_EQ(utf8_path(mailvane::get_datadir()), expected);
  EXPECT_EQ(mailvane::store_dir_for(mailvane::get_datadir()), expected / "Mailvane");
}

TEST(TokenFile, StaysInTheStoreFolder) {
  Params params;
  params.store_dir = L"C:\\store";
  EXPECT_EQ(params.get_token_file("j\xc3\xb6rg@example.test").wstring(), L"C:\\store\\token-j\u00f6rg@example.test.json");
  for (const char* user : {"a/b@x.test", "a\\b@x.test", "a:b@x.test", "C:x@x.test"})
    EXPECT_THROW(params.get_token_file(user), std::invalid_argument) << user;
}

// --- Starting programs -----------------------------------------------------------------------

TEST(WindowsCommandLine, ComesBackWholeThroughTheRuntimesSplitting) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Browser\\browser.exe", "http://localhost:8123/start"},
      {"prog", "two words", "", "tab\there"},
      {"prog", "quote\"inside", "\"", "ends with backslash\\", "\\\\server\\share\\"},
      {"prog", "back\\\\\"slashes", "a\\b c\\\\", "\\\""},
      {"prog", "https://id.example.test/auth?a=1&b=%20&c=^|<>"},
      {"prog", "J\xc3\xb6rg \xe2\x9c\x93"},
  };
  for (const auto& argv : cases) {
    const std::wstring line = windows_command_line(argv);
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(fs::path(split[i]).string());
    ::LocalFree(split);
    EXPECT_EQ(back, argv) << fs::path(line).string();
  }
  EXPECT_THROW(windows_command_line({"prog", std::string("nul\0inside", 10)}), std::invalid_argument);
  EXPECT_THROW(windows_command_line({"prog", "\xff"}), std::invalid_argument);
}

TEST(Launch, JudgesAProgramByHowItEnds) {
  TempFolder temp;
  const fs::path batch = temp.path / "opener.bat";
  std::ofstream(batch) << "@exit 0\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool started;
  } cases[] = {
      {"exits 0", {"cmd.exe", "/c", "exit 0"}, true},
      {"found without .exe", {"cmd", "/c", "exit 0"}, true},
      {"exits 3", {"cmd.exe", "/c", "exit 3"}, false},
      {"no such program", {"mailvane-no-such-program", "x"}, false},
      // cmd.exe would run it and read the URL's & and % as its own.
      {"a batch file", {batch.string(), "x"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(launch(c.argv), c.started) << c.name;
}

TEST(Launch, ReturnsSoonAfterAStop) {
  std::stop_source stop;
  stop.request_stop();
  const auto started = std::chrono::steady_clock::now();
  // Runs for about five seconds; the judgement would take three.
  EXPECT_TRUE(launch({"cmd.exe", "/c", "ping -n 5 127.0.0.1 >nul"}, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(OpenUrl, TakesOnlyWebAddresses) {
  // None of these reaches the shell, which would run or open them.
  for (const char* url : {"", "C:\\Windows\\System32\\cmd.exe", "cmd.exe", "file:///C:/Windows/System32/cmd.exe",
                          "\\\\server\\share\\x.exe", "javascript:alert(1)", "mailto:a@example.test",
                          "http:", "https://example.test/a b", "https://example.test/\n", "https://b\xc3\xbc.test/",
                          "ftp://example.test/"})
    EXPECT_FALSE(open_url(url)) << url;
}

// --- Standard output and the trust store -----------------------------------------------------

TEST(Output, WritesUtf8BytesToAPipe) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  const std::string line = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x93\xab";
  print_line(line);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(write_end);
  std::string received(256, '\0');
  DWORD size = 0;
  ASSERT_TRUE(::ReadFile(read_end, received.data(), static_cast<DWORD>(received.size()), &size, nullptr));
  ::CloseHandle(read_end);
  received.resize(size);
  EXPECT_EQ(received, line + "\n");
}

TEST(SystemRoots, GivesOpenSslTheSystemsTrustedRoots) {
  X509_STORE* store = X509_STORE_new();
  const int added = add_system_roots(store);
  EXPECT_GT(added, 0);
  // Each one is a CA certificate in force.
  int certificates = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!certificate) continue;
    ++certificates;
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(certificate)), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(certificate)), 0);
  }
  // Certificates that the store holds twice (the machine's and the user's) count once there.
  EXPECT_GT(certificates, 0);
  EXPECT_LE(certificates, added);
  X509_STORE_free(store);
}

// The token requests take the system's roots through libcurl's own import of the Windows store,
// which a libcurl built with OpenSSL has from 7.71 on.
TEST(SystemRoots, LibcurlCanTakeThem) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  EXPECT_GE(curl->version_num, 0x074700u) << curl->version;
  ASSERT_NE(curl->ssl_version, nullptr);
  EXPECT_TRUE(std::string(curl->ssl_version).starts_with("OpenSSL/")) << curl->ssl_version;
}

}  // namespace
