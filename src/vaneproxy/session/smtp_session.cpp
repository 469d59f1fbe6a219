/*
 * Collects provider replies line by line and winds an exchange down after a QUIT or a refusal. The
 * last line of a collected reply decides whether a MAIL or RCPT was taken. Refusals all end in one
 * exit that sends QUIT to the provider; no step here closes a connection.
 */
#include "vaneproxy/session/smtp_session.hpp"

#include <stdexcept>

namespace vaneproxy::smtp {
namespace {

constexpr std::string_view QUIT = "QUIT\r\n";

// "250-SIZE" announces more lines, "250 OK" ends the reply.
bool is_final_reply_line(std::string_view line) { return line.size() >= 4 && line[3] == ' '; }

}  // namespace

std::shared_ptr<const ParentSettings> SmtpSession::settings() const {
  static const auto defaults = std::make_shared<const ParentSettings>();
  return params_->parent ? params_->parent->settings() : defaults;
}

asio::awaitable<std::vector<std::string>> SmtpSession::read_reply(bool pass) {
  std::vector<std::string> lines;
  std::size_t size = 0;
  do {
    std::string line = co_await read_provider();
    size += line.size();
    // Checked before the line is passed on: the client may already have the earlier lines, but not
    // the one that crosses the limit.
    if (size > REPLY_LIMIT)
      throw std::runtime_error("The provider's reply is longer than " + std::to_string(REPLY_LIMIT) + " bytes");
    if (pass) co_await write_client(line);
    lines.push_back(std::move(line));
  } while (!is_final_reply_line(lines.back()));
  co_return lines;
}

asio::awaitable<bool> SmtpSession::accepted(std::vector<std::string> reply) {
  // back() needs a non-empty reply, which read_reply guarantees by reading at least one line.
  if (reply.back().starts_with("250")) co_return true;
  co_await failure_exit();
  co_return false;
}

asio::awaitable<void> SmtpSession::reply_client(const std::vector<std::string>& lines) {
  std::string reply;
  for (const std::string& line : lines) {
    log("<<!", line);
    reply += line;
  }
  co_await write_client(reply);
}

asio::awaitable<void> SmtpSession::pass_quit(const std::string& quit) {
  co_await remote_.write(quit);
  const std::string bye = co_await read_provider();
  co_await write_client(bye);
}

asio::awaitable<void> SmtpSession::refuse(std::string_view refusal) {
  // The client hears first, so a provider slow to say goodbye cannot delay its answer.
  co_await reply_client(refusal);
  co_await failure_exit();
}

asio::awaitable<void> SmtpSession::failure_exit() {
  co_await send_provider(QUIT);
  co_await read_provider();
}

std::optional<std::string> rewrite_to(const ParentSettings& settings, const std::string& user) {
  return settings.change_env_from ? std::optional(user) : std::nullopt;
}

}  // namespace vaneproxy::smtp
