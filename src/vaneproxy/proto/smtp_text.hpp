// The text of SMTP as the proxy reads and writes it: command lines, login answers, the EHLO
// reply. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

// The address of a MAIL or RCPT line: the first word after the first colon, with every "<" and
// ">" removed from both its ends. Absent when the line has no colon; throws
// std::invalid_argument when nothing but white space follows the colon.
std::optional<std::string> address_after_colon(std::string_view line);

// An AUTH command read by its words, as a server reads it.
struct AuthCommand {
  std::string mechanism;                        // lower-cased
  std::optional<std::string> initial_response;  // the word after the mechanism (RFC 4954)
};
// Nothing when the line is no AUTH command with a mechanism.
std::optional<AuthCommand> auth_command(std::string_view line);

// What the transaction guard does with a command of the logged-in client. It passes on only
// what it understands and checks; anything else never reaches the provider.
enum class GuardStep {
  mail,                   // MAIL: passed on, its sender noted (and rewritten when asked)
  rcpt,                   // RCPT: passed on unless the block list matches
  data,                   // DATA: the message is collected and checked first
  pass_and_end,           // RSET, NOOP, QUIT: passed on, the connection ends after the reply
  already_authenticated,  // a second AUTH: "503 5.5.1 Already authenticated"
  not_implemented,        // anything else (BDAT, BURL, VRFY, ...): "502 5.5.1 Command not implemented"
  bare_cr,                // a CR inside the line, which a provider may take for a line end:
                          // "500 5.5.2 Line with a bare CR refused"
};
GuardStep guard_step(std::string_view line);

// The user of an AUTH PLAIN response (Base64 of authzid NUL authcid NUL password): the middle
// part when there are exactly three, else empty. Throws std::invalid_argument on wrong padding.
std::string plain_auth_user(std::string_view response);

// The MAIL line with its address replaced by `user`, its parameters and line end kept. A line
// without a colon comes back unchanged.
std::string rewrite_env_from(std::string_view line, std::string_view user);

// What a MAIL line becomes on its way to the provider.
struct MailCommand {
  std::string line;                     // what the provider receives
  std::optional<std::string> env_from;  // the envelope sender it sets; none without a colon
  bool rewritten;                       // the line is the proxy's, not the client's
};
// A MAIL line without a colon passes unchanged and sets no sender. With `rewrite_to` set, the
// line is rewritten to that address (rewrite_env_from), which becomes the sender; without, it
// passes unchanged and its own address (address_after_colon) is the sender.
MailCommand mail_command(std::string_view line, const std::optional<std::string>& rewrite_to);

// The host-name word of the first line of an EHLO reply ("250-host ..."); empty when none.
std::string ehlo_host_name(std::string_view first_line);

// The EHLO reply that the mail client receives, made from the provider's reply to the proxy's
// EHLO (every line with its line end, the final one last) so that it describes the proxy.
// A reply whose final line does not begin with "250" comes back unchanged. Otherwise the result
// is, in this order: the provider's first line; the line "AUTH PLAIN LOGIN" (the mechanisms
// that the proxy answers itself); the provider's other lines in their order, less every line
// whose keyword is AUTH, STARTTLS, CHUNKING, BINARYMIME or BURL. A line's text is what follows
// its code and the separator after it; its keyword is the text up to the first blank, tab, "="
// or line end, compared without regard to ASCII case ("AUTH=LOGIN" is an AUTH line). Every line
// keeps its text and its own line end; each begins with "250", then "-" on every line but the
// last and a blank on the last. With `offer_starttls`, the line "STARTTLS" (the proxy's own TLS
// toward the client) follows the AUTH line.
std::vector<std::string> client_ehlo_reply(const std::vector<std::string>& provider_reply,
                                           bool offer_starttls = false);

}  // namespace vaneproxy
