// A certificate authority made at test time with OpenSSL's library, and server certificates from it.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct TestCa {
  // Creates the CA in a fresh temporary folder.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct ServerCert {
    std::filesystem::path cert;  // the server certificate followed by the CA certificate
    std::filesystem::path key;
  };
  // A server certificate for the given subjectAltName entries ("DNS:localhost", "IP:127.0.0.1").
  ServerCert issue(const std::string& name, const std::vector<std::string>& alt_names) const;

  std::filesystem::path dir;
  std::filesystem::path ca_file;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A fresh, empty temporary folder, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};
