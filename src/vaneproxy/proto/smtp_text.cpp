/*
 * Parses the lines of an SMTP dialogue and builds the altered ones that the proxy sends in either
 * direction. guard_step sorts a client line by its verb, and mail_command settles a MAIL line
 * through rewrite_env_from or address_after_colon. client_ehlo_reply filters the provider's lines
 * and then gives them new separators. Nothing is kept between calls.
 */
#include "vaneproxy/proto/smtp_text.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/proto/command_line.hpp"

namespace vaneproxy {
namespace {

// The proxy's EHLO reply offers the mechanisms that it answers itself, and none of the
// provider's lines for STARTTLS (the provider's TLS is the proxy's business; its own STARTTLS
// toward the client is offered separately), for AUTH (the
// provider's mechanisms are not the proxy's) or for extensions that the transaction guard does
// not handle (BDAT with CHUNKING and BINARYMIME, BURL).
constexpr std::string_view PROXY_AUTH_LINE = "AUTH PLAIN LOGIN\r\n";
constexpr std::string_view PROXY_STARTTLS_LINE = "STARTTLS\r\n";
constexpr std::array<std::string_view, 5> UNOFFERED = {"AUTH", "STARTTLS", "CHUNKING", "BINARYMIME",
                                                       "BURL"};

}  // namespace

std::optional<std::string> address_after_colon(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto words = split_words(line.substr(colon + 1));
  if (words.empty()) throw std::invalid_argument("No address after the colon");
  std::string_view address = words.front();
  // Either bracket goes from either end: "<a@b>" gives "a@b", and the null sender "<>" gives an
  // empty address, which is still a value and not nullopt.
  auto is_bracket = [](char c) { return c == '<' || c == '>'; };
  while (!address.empty() && is_bracket(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_bracket(address.back())) address.remove_suffix(1);
  return std::string(address);
}

std::optional<AuthCommand> auth_command(std::string_view line) {
  const auto words = split_words(line);
  if (words.size() < 2 || command_key(words[0]) != "auth") return std::nullopt;
  AuthCommand auth{command_key(words[1]), std::nullopt};
  if (words.size() > 2) auth.initial_response = std::string(words[2]);
  return auth;
}

GuardStep guard_step(std::string_view line) {
  const std::size_t content_end = line.ends_with("\r\n") ? line.size() - 2 : line.size();
  // Only a final CRLF is exempt, and the test comes before the verb is read, so a CR elsewhere
  // decides the step whatever the command.
  if (line.substr(0, content_end).find('\r') != std::string_view::npos) return GuardStep::bare_cr;
  const auto words = split_words(line);
  const std::string verb = words.empty() ? std::string() : command_key(words[0]);
  if (verb == "mail") return GuardStep::mail;
  if (verb == "rcpt") return GuardStep::rcpt;
  // The key of the whole line must match, not that of the first word, so DATA with an argument
  // falls through to not_implemented.
  if (command_key(line) == "data") return GuardStep::data;
  if (verb == "rset" || verb == "noop" || verb == "quit") return GuardStep::pass_and_end;
  if (verb == "auth") return GuardStep::already_authenticated;
  return GuardStep::not_implemented;
}

std::string plain_auth_user(std::string_view response) {
  const std::string decoded = base64_decode(response);
  const auto nuls = std::count(decoded.begin(), decoded.end(), '\0');
  if (nuls != 2) return "";
  const std::size_t first = decoded.find('\0');
  // With "a", NUL, "bob", NUL, "pw" the NULs are at 1 and 5, so 5 - 1 - 1 = 3 characters from
  // index 2 give "bob".
  return decoded.substr(first + 1, decoded.find('\0', first + 1) - first - 1);
}

std::string rewrite_env_from(std::string_view line, std::string_view user) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(colon + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  // Leading blanks must be gone by now: in "MAIL FROM: <a@b>" the first blank would otherwise
  // count as the end of the address, and the old address would follow the new one.
  const std::size_t blank = rest.find(' ');
  std::string rewritten = "MAIL FROM:<" + std::string(user) + ">";
  // Without parameters the line end was cut off with the old address, so CRLF is added here;
  // otherwise the kept rest still carries it.
  if (blank == std::string_view::npos) return rewritten + "\r\n";
  return rewritten + " " + std::string(rest.substr(blank + 1));
}

MailCommand mail_command(std::string_view line, const std::optional<std::string>& rewrite_to) {
  if (line.find(':') == std::string_view::npos) return {std::string(line), std::nullopt, false};
  if (rewrite_to) return {rewrite_env_from(line, *rewrite_to), *rewrite_to, true};
  return {std::string(line), address_after_colon(line), false};
}

std::string ehlo_host_name(std::string_view first_line) {
  const auto words = split_words(first_line.substr(std::min<std::size_t>(4, first_line.size())));
  return words.empty() ? std::string() : std::string(words.front());
}

std::vector<std::string> client_ehlo_reply(const std::vector<std::string>& provider_reply, bool offer_starttls) {
  if (provider_reply.empty() || !provider_reply.back().starts_with("250")) return provider_reply;
  // The text of a line: what follows its code and the separator after it.
  auto text_of = [](std::string_view line) {
    // A line may be a bare code: "250\r\n" has no separator at index 3, so three characters are
    // cut and its text is the line end.
    const bool separated = line.size() >= 4 && (line[3] == '-' || line[3] == ' ');
    return line.substr(std::min<std::size_t>(separated ? 4 : 3, line.size()));
  };
  auto keyword_of = [](std::string_view text) {
    std::string keyword(text.substr(0, text.find_first_of(" \t=\r\n")));
    for (char& c : keyword)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return keyword;
  };
  std::vector<std::string_view> texts = {text_of(provider_reply.front()), PROXY_AUTH_LINE};
  if (offer_starttls) texts.push_back(PROXY_STARTTLS_LINE);
  for (std::size_t i = 1; i < provider_reply.size(); ++i) {
    const std::string_view text = text_of(provider_reply[i]);
    if (std::find(UNOFFERED.begin(), UNOFFERED.end(), keyword_of(text)) == UNOFFERED.end())
      texts.push_back(text);
  }
  std::vector<std::string> reply;
  // Separators are set only after the filtering, since the provider's last line may have been
  // dropped: "250-host" and "250 STARTTLS" become "250-host" and "250 AUTH PLAIN LOGIN".
  for (std::size_t i = 0; i < texts.size(); ++i)
    reply.push_back((i + 1 < texts.size() ? "250-" : "250 ") + std::string(texts[i]));
  return reply;
}

}  // namespace vaneproxy
