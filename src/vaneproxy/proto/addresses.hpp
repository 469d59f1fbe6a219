// Mail addresses read the way a receiving server reads them: the path of an SMTP command, the
// address list of a To or Cc field, and the one spelling of an address that the checks compare.
// Pure functions on bytes; std::invalid_argument, with a short message that never quotes the
// input, for text that cannot be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

struct Mailbox {
  std::string local_part;             // without its quotes and backslash escapes
  std::optional<std::string> domain;  // as written; nothing for an address such as "postmaster"
};

// The mailbox of an SMTP path: "<" [source route ":"] mailbox ">", or without the brackets up to
// the first blank. `path` starts at the path; whatever follows the path (parameters) is ignored.
// The source route is dropped. "<>" gives an empty local part.
Mailbox read_path(std::string_view path);

// The mailboxes of a To or Cc field's value, unfolded (its line ends removed), group members
// included. An element that has only a local part ("root") is a mailbox too.
std::vector<Mailbox> read_address_list(std::string_view value);

// The domain in IDNA ASCII form (A-labels), label by label, lower-cased; a label that IDNA
// refuses stays as written, lower-cased. A domain literal ("[...]") is only lower-cased.
std::string ascii_domain(std::string_view domain);

// The domain with each A-label that stands for a Unicode label in that form; other labels, and
// a domain literal, as given.
std::string unicode_domain(std::string_view domain);

// Whether a login name can name a mailbox at the provider: a local part, "@" and a domain, with
// no blank or control character, at most 320 bytes. Nothing else gets a sign-in or a token file:
// a probe's empty name, or a garbled one, must not open the browser.
bool is_login_address(std::string_view name);

// ASCII letters only: the bytes of a UTF-8 sequence must come through untouched.
std::string lower_ascii(std::string_view text);

// The address with its domain part, the text after its last "@" (all of it when it has none), in
// IDNA ASCII form, and in Unicode form.
std::string ascii_address(std::string_view address);
std::string unicode_address(std::string_view address);

// The one spelling of a mailbox that the checks compare: ASCII letters lower-cased, the local
// part unquoted, the domain in ASCII form. An "@" in the quotes of a local part splits it like
// any other: what follows the last "@" is in ASCII form as a domain, since a server may read the
// address so.
std::string canonical_address(const Mailbox& mailbox);

}  // namespace vaneproxy
