#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vaneproxy/net/tls_client.hpp"

namespace fs = std::filesystem;
using vaneproxy::throw_ssl_error;

namespace {

constexpr int VALID_DAYS = 2;
constexpr const char* CA_NAME = "Mailvane-Test-CA";

// A folder of a fresh name under the temporary folder. create_directory says whether it made the
// folder, so two processes that draw the same name cannot both take it.
fs::path make_fresh_dir(const std::string& prefix) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
  const fs::path parent = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 12; ++i) name += LETTERS[pick(source)];
    if (fs::create_directory(parent / name)) return parent / name;
  }
  throw std::runtime_error("no fresh folder name under " + parent.string());
}

std::shared_ptr<EVP_PKEY> new_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw_ssl_error("key");
  return key;
}

// A positive random serial: certificates of two CAs of one run must not share issuer and
// serial, and the subjects are the same in every run.
void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw_ssl_error("serial number");
  bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert))) throw_ssl_error("serial number");
}

// A version 3 certificate for `key` named CN=`common_name`, valid from now for VALID_DAYS,
// without its issuer, extensions and signature yet.
std::shared_ptr<X509> new_certificate(const std::string& common_name, EVP_PKEY* key) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) throw_ssl_error("certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* text = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (!X509_set_version(cert.get(), X509_VERSION_3) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), VALID_DAYS, 0, nullptr) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0) ||
      !X509_set_pubkey(cert.get(), key))
    throw_ssl_error("certificate");
  set_random_serial(cert.get());
  return cert;
}

// Extensions as openssl's configuration files write them ("critical,CA:TRUE"), each made
// against the issuer so that the key identifiers come out right.
void add_extensions(X509* cert, X509* issuer, const std::vector<std::pair<int, std::string>>& extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) throw_ssl_error(OBJ_nid2sn(nid));
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added) throw_ssl_error(OBJ_nid2sn(nid));
  }
}

template <class Write>
std::string pem_text(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) throw_ssl_error("PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

std::string cert_pem(X509* cert) {
  return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string key_pem(EVP_PKEY* key) {
  return pem_text([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TempDir::TempDir() : path(make_fresh_dir("mailvane-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

TestCa::TestCa() : dir(make_fresh_dir("mailvane-ca-")), ca_file(dir / "ca.pem") {
  try {
    key_ = new_key();
    cert_ = new_certificate(CA_NAME, key_.get());
    if (!X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()))) throw_ssl_error("certificate");
    add_extensions(cert_.get(), cert_.get(),
                   {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"}});
    if (!X509_sign(cert_.get(), key_.get(), EVP_sha256())) throw_ssl_error("certificate signature");
    write_text(ca_file, cert_pem(cert_.get()));
  } catch (...) {
    // The destructor does not run for an object that was never made.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw;
  }
}

TestCa::~TestCa() {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TestCa::ServerCert TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
  std::string san;
  for (const auto& alt : alt_names) san += (san.empty() ? "" : ",") + alt;
  const std::shared_ptr<EVP_PKEY> key = new_key();
  const std::shared_ptr<X509> cert = new_certificate(name, key.get());
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()))) throw_ssl_error("certificate");
  std::vector<std::pair<int, std::string>> extensions = {{NID_ext_key_usage, "serverAuth"},
                                                         {NID_subject_key_identifier, "hash"},
                                                         {NID_authority_key_identifier, "keyid:always"}};
  // OpenSSL refuses an empty subjectAltName: no names, no extension.
  if (!san.empty()) extensions.insert(extensions.begin(), {NID_subject_alt_name, san});
  add_extensions(cert.get(), cert_.get(), extensions);
  if (!X509_sign(cert.get(), key_.get(), EVP_sha256())) throw_ssl_error("certificate signature");
  const ServerCert made{dir / (name + ".pem"), dir / (name + ".key")};
  write_text(made.key, key_pem(key.get()));
  write_text(made.cert, cert_pem(cert.get()) + cert_pem(cert_.get()));
  return made;
}
