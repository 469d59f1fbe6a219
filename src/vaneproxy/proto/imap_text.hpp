// IMAP text for the login that the proxy answers itself (RFC 3501, LITERAL+ of RFC 7888): the
// mail client's commands, the provider's replies. Pure: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

// A command that breaks IMAP's syntax. `tag` is the command's tag when one could be read (the
// reply is then tagged), else empty (the reply is untagged).
class ImapSyntaxError : public std::invalid_argument {
 public:
  ImapSyntaxError(std::string tag, const std::string& what) : std::invalid_argument(what), tag(std::move(tag)) {}
  std::string tag;
};

// The literal that a line of a command announces at its end: "{12}" (the client waits for the
// server's go-ahead) or "{12+}" (it does not), then CR LF.
struct LiteralAnnouncement {
  std::size_t size = 0;
  bool synchronizing = true;
};
// Absent when the line ends in no announcement. Throws ImapSyntaxError for a size too large to
// be a number.
std::optional<LiteralAnnouncement> announced_literal(std::string_view line);

struct ImapCommand {
  std::string tag;
  std::string name;                    // upper case: "LOGIN"
  std::vector<std::string> arguments;  // atoms, quoted strings and literals as their values;
                                       // a parenthesised list as its text
};

// Parses one whole command: its lines with every announced literal's bytes after its line, as
// the client sent them, the final CR LF included. Throws ImapSyntaxError.
ImapCommand parse_imap_command(std::string_view text);

// The tag of a command line, or empty when it begins with none.
std::string_view imap_tag(std::string_view line);

// The capabilities that a line lists: those of "* CAPABILITY a b" or of a status response's
// code "[CAPABILITY a b]"; empty for any other line.
std::vector<std::string> listed_capabilities(std::string_view line);
// Whether `name` is among `capabilities`, compared as IMAP does: ASCII case ignored.
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);

// The provider's greeting as the mail client is to see it: a CAPABILITY code in it lists
// `capabilities`, the proxy's own, in place of the provider's; any other greeting comes back
// unchanged.
std::string greeting_for_client(std::string_view greeting, std::string_view capabilities);

// The status of a tagged response to `tag`: "OK", "NO", "BAD" (as sent, in upper case), or
// absent when the line is no such response.
std::optional<std::string> tagged_status(std::string_view line, std::string_view tag);

// `line`, a response tagged `from`, tagged `to` instead.
std::string retagged(std::string_view line, std::string_view from, std::string_view to);

// A command as the protocol log shows it: LOGIN's password and AUTHENTICATE's initial response
// masked; every other command as sent.
std::string logged_imap_command(const ImapCommand& command, std::string_view text);

}  // namespace vaneproxy
