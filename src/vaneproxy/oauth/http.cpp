#include "vaneproxy/oauth/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/encoding.hpp"

namespace vaneproxy::oauth {

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;
constexpr long TRANSFER_TIMEOUT_SECONDS = 60;

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransferError("libcurl initialisation failed");
  });
}

// The answer as it comes in, and whether its body went beyond the limit.
struct Received {
  HttpAnswer answer;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  if (size * count > TOKEN_ANSWER_SIZE_LIMIT - received.answer.body.size()) {
    received.too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  received.answer.body.append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<Received*>(user)->answer.status_line = line;
  }
  return size * count;
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Adds the configured CA file to the trust store that libcurl has already filled with the
// default anchors, so that both are trusted.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, ca_file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::stop_token& stop) {
  global_curl_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransferError("libcurl could not create a transfer");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);

  const std::string body = form_encode(fields);
  const std::optional<std::string> ca_file = args.ca_file;
  Received received;
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The body carries the client secret: never let it travel in clear or to another host.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
#ifdef _WIN32
  // The trusted roots of the system's store, as the provider's side takes them (add_system_roots);
  // a CA file comes on top of them as elsewhere. No bundle or folder that libcurl was built to
  // look for: a POSIX path there is a folder on the current drive that another account may create.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
#endif
  if (ca_file && !ca_file->empty()) {
    // A cached store would be shared with later transfers; each one gets its own here.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*ca_file);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw TransferError("Request cancelled");
  if (received.too_large)
    throw TransferError("Token endpoint: answer larger than " +
                        std::to_string(TOKEN_ANSWER_SIZE_LIMIT / (1024 * 1024)) + " MiB");
  if (rc != CURLE_OK)
    throw TransferError(std::string("Token endpoint: ") + (error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &received.answer.status);
  return received.answer;
}

}  // namespace vaneproxy::oauth
