// A mail client that speaks raw protocol lines, for exchanges that a library client would hide.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/streambuf.hpp>

#include <string>

class LineClient {
 public:
  explicit LineClient(int port);
  void send(const std::string& bytes);
  // The next line with its line end; empty when the server has closed the connection.
  std::string read_line();
  // Whether the server closes the connection within a few seconds, with nothing more sent.
  bool closed_by_server();

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
};

struct CommandResult {
  int status;
  std::string output;  // standard output
};
// Runs a shell command line made by the test itself; standard error passes through.
CommandResult run_command(const std::string& command);
