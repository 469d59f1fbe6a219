#include "test_ca.hpp"

#include <iterator>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "mailvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

TestCa::TestCa() {
  std::string pattern = (fs::temp_directory_path() / "mailvane-ca-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  ca_file = dir / "ca.pem";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Mailvane-Test-CA -keyout '" +
      (dir / "ca.key").string() + "' -out '" + ca_file.string() +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestCa::~TestCa() {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TestCa::ServerCert TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
  std::string san;
  for (const auto& alt : alt_names) san += (san.empty() ? "" : ",") + alt;
  fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), leaf = dir / (name + ".leaf.pem"),
           ext = dir / (name + ".ext"), chain = dir / (name + ".pem");
  std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout '" + key.string() + "' -out '" +
      csr.string() + "'");
  run("openssl x509 -req -days 2 -in '" + csr.string() + "' -CA '" + ca_file.string() + "' -CAkey '" +
      (dir / "ca.key").string() + "' -CAcreateserial -extfile '" + ext.string() + "' -out '" + leaf.string() + "'");
  std::ofstream(chain, std::ios::binary) << std::ifstream(leaf, std::ios::binary).rdbuf()
                                         << std::ifstream(ca_file, std::ios::binary).rdbuf();
  return {chain, key};
}
