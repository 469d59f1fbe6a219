// A mail client that speaks raw protocol lines, for exchanges that a library client would hide.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>

class LineClient {
 public:
  explicit LineClient(int port);
  void send(const std::string& bytes);
  // The next line with its line end; what is left (possibly nothing) once the server has
  // closed the connection. Throws when nothing comes for 10 seconds: a proxy that hangs must
  // fail the test, not stall it.
  std::string read_line();
  // Whether the server closes the connection within `within`, with nothing more sent.
  bool closed_by_server(std::chrono::milliseconds within = std::chrono::seconds(5));

 private:
  bool wait_readable(std::chrono::milliseconds timeout);

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// A loopback port that nothing listens on right now, so that test programs can run side by side.
int free_port();

#ifndef _WIN32
// How many sockets this process holds open: what a proxy run leaves behind once it has stopped.
// Counted in procfs.
std::size_t open_sockets();

struct CommandResult {
  int status;
  std::string output;  // standard output
};
// Runs a shell command line made by the test itself; standard error passes through.
CommandResult run_command(const std::string& command);
#endif
