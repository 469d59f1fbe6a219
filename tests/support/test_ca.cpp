/*
 * Builds a throwaway certificate authority on disk, so that tests can run TLS against certificates
 * they make themselves. The constructor makes a key and a self-signed certificate and writes only
 * the certificate out; the key stays in memory. issue() signs server certificates with that key
 * and puts their files in the same folder. The destructor removes the folder, so issued paths are
 * good only while the TestCa lives.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vaneproxy/net/certificate.hpp"
#include "vaneproxy/net/tls_client.hpp"

namespace fs = std::filesystem;
using vaneproxy::add_extensions;
using vaneproxy::cert_pem;
using vaneproxy::key_pem;
using vaneproxy::new_certificate;
using vaneproxy::throw_ssl_error;

namespace {

constexpr int VALID_DAYS = 2;
constexpr const char* CA_NAME = "Mailvane-Test-CA";

// A folder of a fresh name under the temporary folder. create_directory says whether it made the
// folder, so two processes that draw the same name cannot both take it.
fs::path make_fresh_dir(const std::string& prefix) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  // Both bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35, the index of '9'.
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

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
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

// ca_file is built from dir, which works because dir is declared first in the class.
TestCa::TestCa() : dir(make_fresh_dir("mailvane-ca-")), ca_file(dir / "ca.pem") {
  try {
    key_ = new_key();
    cert_ = new_certificate(CA_NAME, key_.get(), VALID_DAYS);
    // Its own subject as issuer makes this a self-signed root.
    if (!X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()))) throw_ssl_error("certificate");
    // The authority key identifier is copied from the issuer's subject key identifier; the issuer
    // here is the certificate itself, so that entry comes first.
    constexpr std::pair<int, const char*> CA_EXTENSIONS[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                             {NID_subject_key_identifier, "hash"},
                                                             {NID_authority_key_identifier, "keyid:always"}};
    add_extensions(cert_.get(), cert_.get(), CA_EXTENSIONS);
    // The signature covers names and extensions, so signing comes after both are set.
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
  const std::shared_ptr<X509> cert = new_certificate(name, key.get(), VALID_DAYS);
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()))) throw_ssl_error("certificate");
  // The subjectAltName entry added below points into san, which must stay alive and unchanged
  // until add_extensions returns.
  std::vector<std::pair<int, const char*>> extensions = {{NID_ext_key_usage, "serverAuth"},
                                                         {NID_subject_key_identifier, "hash"},
                                                         {NID_authority_key_identifier, "keyid:always"}};
  // OpenSSL refuses an empty subjectAltName: no names, no extension.
  if (!san.empty()) extensions.insert(extensions.begin(), {NID_subject_alt_name, san.c_str()});
  add_extensions(cert.get(), cert_.get(), extensions);
  if (!X509_sign(cert.get(), key_.get(), EVP_sha256())) throw_ssl_error("certificate signature");
  // The name becomes part of both file names, so issuing the same name again overwrites the
  // earlier pair.
  const ServerCert made{dir / (name + ".pem"), dir / (name + ".key")};
  write_text(made.key, key_pem(key.get()));
  // A chain file starts with the server's own certificate, followed by its issuer.
  write_text(made.cert, cert_pem(cert.get()) + cert_pem(cert_.get()));
  return made;
}
