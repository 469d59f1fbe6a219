#include "vaneproxy/config/params.hpp"

#include <atomic>

#include "vaneproxy/platform/published.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/base64.hpp"

namespace vaneproxy {

// The registration's public part only. The client identifier and secret are empty here and come
// from the build settings, from the user's settings or from a client configuration file, so that
// no credential is ever part of the source.
const char* const CLIENT_SECRET_DATA =
    "    eyJpbnN0YWxsZWQiOnsiY2xpZW50X2lkIjoiIiwicHJvamVjdF9pZCI6Im1haWx2YW5lIiwiYXV0\n"
    "    aF91cmkiOiJodHRwczovL2FjY291bnRzLmdvb2dsZS5jb20vby9vYXV0aDIvYXV0aCIsInRva2Vu\n"
    "    X3VyaSI6Imh0dHBzOi8vb2F1dGgyLmdvb2dsZWFwaXMuY29tL3Rva2VuIiwiYXV0aF9wcm92aWRl\n"
    "    cl94NTA5X2NlcnRfdXJsIjoiaHR0cHM6Ly93d3cuZ29vZ2xlYXBpcy5jb20vb2F1dGgyL3YxL2Nl\n"
    "    cnRzIiwiY2xpZW50X3NlY3JldCI6IiIsInJlZGlyZWN0X3VyaXMiOlsidXJuOmlldGY6d2c6b2F1\n"
    "    dGg6Mi4wOm9vYiIsImh0dHA6Ly9sb2NhbGhvc3QiXX19";

std::atomic<bool> scope_relaxation{false};

namespace {

using nlohmann::json;

json builtin_document() {
  json doc = json::parse(base64_decode(CLIENT_SECRET_DATA));
  json& installed = doc["installed"];
  if (const std::string id = MAILVANE_CLIENT_ID; !id.empty()) installed["client_id"] = id;
  if (const std::string secret = MAILVANE_CLIENT_SECRET; !secret.empty()) installed["client_secret"] = secret;
  return doc;
}

json read_document(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw std::runtime_error("Cannot read client configuration file \"" + path +
                             "\": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw std::runtime_error("Cannot read client configuration file \"" + path + "\"");
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text near the fault, which may be the client secret.
    throw std::runtime_error("Client configuration file \"" + path + "\" is not JSON (at byte " +
                             std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    // A number beyond the range of every number type (out_of_range, not a parse_error).
    throw std::runtime_error("Client configuration file \"" + path + "\" is not JSON (a number out of range)");
  }
}

// The object under "installed", which holds everything this program reads.
void require_installed(const json& doc) {
  if (!doc.is_object() || !doc.contains("installed") || !doc.at("installed").is_object())
    throw std::runtime_error("Client configuration has no \"installed\" object");
}

std::string text_value(const json& installed, const char* key) {
  auto it = installed.find(key);
  if (it == installed.end())
    throw std::runtime_error(std::string("Client configuration has no \"") + key + "\"");
  if (!it->is_string())
    throw std::runtime_error(std::string("Client configuration: \"") + key + "\" is not text");
  return it->get<std::string>();
}

// A non-empty setting wins over the document and is written into it, because the OAuth client
// takes its identity from the document.
std::string client_identity(json& installed, const char* key, const std::string& setting) {
  if (setting.empty()) return text_value(installed, key);
  installed[key] = setting;
  return setting;
}

std::vector<std::string> text_list(const json& value, const char* key) {
  bool ok = value.is_array();
  for (const json& entry : value) ok = ok && entry.is_string();
  if (!ok)
    throw std::runtime_error(std::string("Client configuration: \"") + key + "\" is not a list of text");
  return value.get<std::vector<std::string>>();
}

std::pair<std::string, int> server_value(const json& installed, const char* key, const char* default_host,
                                         int default_port) {
  if (!installed.contains(key)) return {default_host, default_port};
  return parse_hostport(text_value(installed, key), default_port);
}

std::string literal_list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + python_literal(entries[i], LiteralKind::text);
  return out + "]";
}

}  // namespace

Params::Params(std::optional<std::string> path) : path(std::move(path)) {
  reset();
}

void Params::reset(const ParentSettings* identity) {
  client_config = path && !path->empty() ? read_document(*path) : builtin_document();
  require_installed(client_config);
  json& installed = client_config["installed"];

  client_id = client_identity(installed, "client_id", identity ? identity->client_id : "");
  client_secret = client_identity(installed, "client_secret", identity ? identity->client_secret : "");

  if (installed.contains("_scopes")) {
    scopes = text_list(installed["_scopes"], "_scopes");
    // Only the second scope tells an Outlook registration apart: its first is a generic one.
    mode = scopes.size() > 1 && scopes[1].starts_with(OUTLOOK_SCOPE_PREFIX) ? MS_MODE : DEFAULT_MODE;
  } else {
    scopes.assign(SCOPES.begin(), SCOPES.end());
    mode = DEFAULT_MODE;
  }

  std::tie(remote_pop_host, remote_pop_port) =
      server_value(installed, "_pop_server", REMOTE_POP_HOST, REMOTE_POP_PORT);
  std::tie(remote_smtp_host, remote_smtp_port) =
      server_value(installed, "_smtp_server", REMOTE_SMTP_HOST, REMOTE_SMTP_PORT);
  std::tie(remote_imap_host, remote_imap_port) = server_value(
      installed, "_imap_server", mode == MS_MODE ? MS_REMOTE_IMAP_HOST : REMOTE_IMAP_HOST, REMOTE_IMAP_PORT);

  redirect_port = REDIRECT_PORT;
  if (installed.contains("_redirect_port")) {
    const json& port = installed["_redirect_port"];
    if (!port.is_number_integer() || port.get<long long>() < std::numeric_limits<int>::min() ||
        port.get<long long>() > std::numeric_limits<int>::max())
      throw std::runtime_error("Client configuration: \"_redirect_port\" is not a whole number");
    redirect_port = port.get<int>();
  }
  // Last, after everything that may throw: a configuration that fails to load changes nothing
  // outside this object.
  scope_relaxation = scopes.size() > 1;
}

std::string Params::info() const {
  require_installed(client_config);
  const json& installed = client_config.at("installed");
  return "_scopes: " + literal_list(scopes) + "\n_pop_server: " + remote_pop_host + ":" +
         std::to_string(remote_pop_port) + "\n_smtp_server: " + remote_smtp_host + ":" +
         std::to_string(remote_smtp_port) + "\n_imap_server: " + remote_imap_host + ":" +
         std::to_string(remote_imap_port) + "\n_redirect_port: " + std::to_string(redirect_port) +
         "\n\nauth_uri: " + text_value(installed, "auth_uri") +
         "\ntoken_uri: " + text_value(installed, "token_uri");
}

std::pair<std::string, int> parse_hostport(const std::string& s, int default_port) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return {s, default_port};
  const std::optional<int> port = parse_int(std::string_view(s).substr(colon + 1));
  return {s.substr(0, colon), port.value_or(default_port)};
}

std::string get_ip() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  socket.open(asio::ip::udp::v4());  // a failure here goes to the caller
  // Connecting a datagram socket sends nothing: the system only picks the route and with it the
  // local address.
  std::error_code error;
  socket.connect({asio::ip::make_address_v4("10.255.255.255"), 1}, error);
  if (error) return LOCAL_HOST;
  const auto local = socket.local_endpoint(error);
  if (error) return LOCAL_HOST;
  return local.address().to_string();
}

Args args;
// Built during static initialisation: reset() then relies only on constant data above and in
// base64.cpp.
Params params;

namespace {
Published<Params> published_params;
}  // namespace

void publish_params() { published_params.store(std::make_shared<const Params>(params)); }

std::shared_ptr<const Params> params_snapshot() {
  if (auto snapshot = published_params.load()) return snapshot;
  // The programs publish at start-up; code that sets `params` and serves without publishing
  // (a test) gets them as they stand at the first read.
  publish_params();
  return published_params.load();
}

}  // namespace vaneproxy
