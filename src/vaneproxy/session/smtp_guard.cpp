#include "vaneproxy/session/smtp_guard.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/checks.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/held_message.hpp"
#include "vaneproxy/proto/message_summary.hpp"
#include "vaneproxy/proto/smtp_text.hpp"
#include "vaneproxy/session/smtp_session.hpp"

namespace vaneproxy {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using namespace smtp;

constexpr std::string_view MATCHED_BLOCK_LIST = "452 Matched block list\r\n";
constexpr std::string_view TOO_MANY_ADDRESSES = "452 Too many addresses in To and Cc fields\r\n";
constexpr std::string_view START_MAIL_INPUT = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
constexpr std::string_view ALREADY_AUTHENTICATED = "503 5.5.1 Already authenticated\r\n";
constexpr std::string_view NOT_IMPLEMENTED = "502 5.5.1 Command not implemented\r\n";
// A provider may end the data at a bare LF or CR LF before the dot, and take what follows for
// commands; no such line end ever leaves the proxy.
constexpr std::string_view BARE_LINE_END_REFUSED =
    "554 5.6.0 Message refused: a line ends in a bare CR or LF instead of CR LF\r\n";

class Guard : SmtpSession {
 public:
  Guard(Connection& local, Connection& remote, bool verbose, std::shared_ptr<const Params> parameters,
        SmtpLogin login, std::shared_ptr<LoopGate> loop, GuardTimes times)
      : SmtpSession(local, remote, verbose, std::move(parameters)),
        user_(std::move(login.user)),
        env_from_(std::move(login.env_from)),
        loop_(std::move(loop)),
        times_(times) {
    end_login(params_->time_limits);
  }

  // The steps in order. A step that returns false has ended the exchange.
  awaitable<void> run() {
    if (!co_await pass_commands()) co_return;
    HeldMessage message = co_await collect_message();
    if (!co_await confirm(message)) co_return;
    co_await deliver(message);
  }

 private:
  // The command loop: MAIL and RCPT go to the provider, a blocked recipient does not, and
  // nothing that the guard does not understand. True when the client sent DATA.
  awaitable<bool> pass_commands() {
    const auto settings = this->settings();
    const BlockList block_list = settings->block_list_parsed.value_or(BlockList{});
    for (;;) {
      std::string line = co_await read_client();
      switch (guard_step(line)) {
        case GuardStep::data:
          co_return true;
        case GuardStep::already_authenticated:
          co_await reply_client(ALREADY_AUTHENTICATED);
          continue;
        case GuardStep::not_implemented:
          co_await reply_client(NOT_IMPLEMENTED);
          continue;
        case GuardStep::bare_cr:
          co_await reply_client(BARE_CR_REFUSED);
          continue;
        case GuardStep::mail: {
          MailCommand mail = mail_command(line, rewrite_to(*settings, user_));
          if (mail.env_from) env_from_ = std::move(*mail.env_from);
          if (mail.rewritten) log("!>>", mail.line);
          co_await remote_.write(mail.line);
          break;
        }
        case GuardStep::rcpt:
          ++rcpt_count_;
          note_recipient(line);
          if (!block_list.empty() && is_blocked(rcpt_address(line).value_or(""), block_list)) {
            co_await refuse(MATCHED_BLOCK_LIST);
            co_return false;
          }
          co_await remote_.write(line);
          break;
        case GuardStep::pass_and_end: {
          co_await remote_.write(line);
          co_await read_reply(true);
          co_return false;
        }
      }
      std::vector<std::string> reply = co_await read_reply(true);
      if (!co_await accepted(std::move(reply))) co_return false;
    }
  }

  // The message after DATA, all of it: the provider hears of DATA only once it has passed the
  // checks.
  awaitable<HeldMessage> collect_message() {
    co_await reply_client(START_MAIL_INPUT);
    HeldMessage message;
    for (bool ended = false; !ended;) {
      // All the lines that have come at once: a message of megabytes is tens of thousands of
      // lines, and a string of its own for each would cost more than the copy into the message.
      const std::string_view lines = co_await peek_client_lines();
      const auto added = message.add(lines);
      log_client_lines(lines.substr(0, added.taken));
      local_.consume(added.taken);
      ended = added.ended;
    }
    co_return message;
  }

  // The checks of the message and the user's go-ahead. False when the message was refused.
  awaitable<bool> confirm(HeldMessage& message) {
    const auto settings = this->settings();
    SendDelayHandOver* const block_smtp = params_->parent ? params_->parent->block_smtp : nullptr;
    std::optional<std::string> refusal;
    if (message.has_bare_line_end()) {
      refusal = BARE_LINE_END_REFUSED;
    } else if (settings->to_cc_max > 0) {
      try {
        if (to_cc_count(message.header(), settings->to_cc_exclude) > settings->to_cc_max)
          refusal = TOO_MANY_ADDRESSES;
      } catch (const UnreadableAddressField& e) {
        // Never counted as none: a field that cannot be read may hold any number of addresses.
        refusal = "554 5.6.0 Cannot read the addresses of the " + e.field() + " field\r\n";
      }
    }
    if (!refusal && settings->send_delay > 0 && block_smtp) {
      const bool let_go =
          co_await countdown(*block_smtp, std::min(settings->send_delay, MAX_SEND_DELAY), message);
      if (!let_go) refusal = ABORTED;
    }
    if (!refusal) co_return true;
    co_await refuse(*refusal);
    co_return false;
  }

  // The message to the provider and its answer to the client; then the connection ends, for it
  // carries one message.
  awaitable<void> deliver(HeldMessage& message) {
    if (this->settings()->remove_header) remove_agent_header(message.header());
    co_await send_provider("DATA\r\n");
    const std::vector<std::string> go_ahead = co_await read_reply(false);
    // A provider that did not say go ahead would read the message's lines as commands: a line
    // such as "RCPT TO:<...>" in the body must never become one. The client gets the refusal.
    if (!go_ahead.back().starts_with("354")) {
      co_await reply_client(go_ahead);
      co_await failure_exit();
      co_return;
    }
    if (verbose_) {
      LogBatch batch;
      message.for_each_line([&batch](std::string_view line) { batch.add("!>>", line); });
    }
    const auto buffers = message.buffers();
    co_await remote_.write(buffers);
    const std::string answer = co_await read_provider();
    co_await local_.write(answer);

    const std::string last = co_await read_client();
    if (command_key(last) == "quit") {
      co_await pass_quit(last);
    } else {
      // Whatever else comes, the provider is told goodbye.
      co_await failure_exit();
    }
  }

  // Holds the message for the countdown of `delay` seconds. True when it may leave: the time ran
  // out, or the user closed the dialog; false when the user cancelled or the proxy stopped.
  awaitable<bool> countdown(SendDelayHandOver& block_smtp, int delay, HeldMessage& message) {
    require_utf8(env_from_, "Envelope sender");
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // Runs on the loop's thread; the timer may already be gone with its connection.
    auto release = [weak = std::weak_ptr(timer)] {
      if (auto waiting = weak.lock()) waiting->cancel();
    };
    auto confirmation = std::make_shared<Confirmation>(rcpt_count_, env_from_, delay, loop_, std::move(release),
                                                       summarize_message(message.header(), recipients_, env_from_));
    timer->expires_at(confirmation->deadline);
    block_smtp.run(confirmation);
    co_await timer->async_wait(asio::experimental::as_tuple(use_awaitable));
    confirmation->end_wait();
    // The state is read directly: a nested coroutine would already throw for the stop.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) co_return !confirmation->cancelled();

    // A stop during the wait refuses the message. Nothing can cancel the exchange after this,
    // so a deadline closes both sides should the refusal's exchange stall.
    stop_deadline_ = std::make_shared<asio::steady_timer>(executor, times_.stopped_exchange_limit);
    // A deadline that fired may still be handled after the exchange and its connections are
    // gone: the timer then is gone too.
    stop_deadline_->async_wait([this, deadline = std::weak_ptr(stop_deadline_)](std::error_code ec) {
      if (ec || deadline.expired()) return;
      local_.close();
      remote_.close();
    });
    co_await asio::this_coro::reset_cancellation_state();
    co_return false;
  }

  // For the countdown's list of recipients; one the proxy cannot read is left out of it (the
  // provider judges it).
  void note_recipient(std::string_view line) {
    try {
      if (auto mailbox = rcpt_mailbox(line)) recipients_.push_back(std::move(*mailbox));
    } catch (const std::invalid_argument&) {
    }
  }

  const std::string user_;  // the name used for the login
  std::string env_from_;    // the envelope sender so far
  const std::shared_ptr<LoopGate> loop_;
  const GuardTimes times_;
  int rcpt_count_ = 0;  // RCPT commands of the transaction
  std::vector<Mailbox> recipients_;  // their addresses, as far as they can be read
  // Set when a stop came during the send-delay wait; ends with the exchange.
  std::shared_ptr<asio::steady_timer> stop_deadline_;
};

}  // namespace

asio::awaitable<void> smtp_guard(Connection& local, Connection& remote, bool verbose,
                                 std::shared_ptr<const Params> parameters, SmtpLogin login,
                                 std::shared_ptr<LoopGate> loop, GuardTimes times) {
  Guard guard(local, remote, verbose, std::move(parameters), std::move(login), std::move(loop), times);
  auto steps = guard.run();
  co_await std::move(steps);
}

}  // namespace vaneproxy
