#include "line_client.hpp"

#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>

LineClient::LineClient(int port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // A proxy that hangs must fail the test, not stall it.
  struct timeval timeout{10, 0};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void LineClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::string LineClient::read_line() {
  std::error_code ec;
  std::size_t n = asio::read_until(socket_, buffer_, '\n', ec);
  if (ec && ec != asio::error::eof) throw std::system_error(ec, "read_line");
  if (ec == asio::error::eof) n = buffer_.size();
  std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
  buffer_.consume(n);
  return line;
}

bool LineClient::closed_by_server() {
  if (buffer_.size() > 0) return false;
  pollfd fd{socket_.native_handle(), POLLIN, 0};
  if (poll(&fd, 1, 5000) != 1) return false;
  char byte;
  return ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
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
