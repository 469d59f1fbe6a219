#include "line_client.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#endif

LineClient::LineClient(int port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

void LineClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Through the event loop rather than poll(2): the same wait on Windows, where sockets are no
// file descriptors. A wait that ends with an error still counts: the read that follows reports it.
bool LineClient::wait_readable(std::chrono::milliseconds timeout) {
  bool readable = false;
  socket_.async_wait(asio::socket_base::wait_read,
                     [&](const std::error_code& error) { readable = error != asio::error::operation_aborted; });
  io_.restart();
  io_.run_for(timeout);
  if (!io_.stopped()) {
    // The wait is still pending: it must end before `readable` goes out of scope.
    socket_.cancel();
    io_.restart();
    io_.run();
  }
  return readable;
}

std::string LineClient::read_line() {
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!wait_readable(std::chrono::seconds(10))) throw std::runtime_error("no reply within 10 seconds");
    char chunk[4096];
    std::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
    if (error == asio::error::eof) return std::exchange(buffer_, std::string());
    if (error) throw std::system_error(error, "recv");
    buffer_.append(chunk, n);
  }
}

bool LineClient::closed_by_server(std::chrono::milliseconds within) {
  if (!buffer_.empty() || !wait_readable(within)) return false;
  char byte;
  std::error_code error;
  socket_.read_some(asio::buffer(&byte, 1), error);
  return error == asio::error::eof;
}

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

#ifndef _WIN32
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor is closed by the time it is read
    if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with("socket:")) ++count;
  }
  return count;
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
#endif
