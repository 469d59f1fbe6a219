#include "line_client.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <sys/wait.h>

LineClient::LineClient(int port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

void LineClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

bool LineClient::wait_readable(int timeout_ms) {
  pollfd fd{socket_.native_handle(), POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1;
}

std::string LineClient::read_line() {
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!wait_readable(10000)) throw std::runtime_error("no reply within 10 seconds");
    char chunk[4096];
    ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
    if (n == 0) return std::exchange(buffer_, std::string());
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool LineClient::closed_by_server(std::chrono::milliseconds within) {
  if (!buffer_.empty() || !wait_readable(static_cast<int>(within.count()))) return false;
  char byte;
  return ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
}

std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor is closed by the time it is read
    if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with("socket:")) ++count;
  }
  return count;
}

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

CommandResult run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char chunk[65536];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}
