// What the countdown window shows about a held message, so that the user can tell in a glance
// whether it is the message they meant to send. Pure functions on bytes; they never throw for
// anything the message holds, and every text they give is valid UTF-8 that a label can show as
// it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/proto/checks.hpp"

namespace vaneproxy {

// Longer subjects are cut: the window has room for a line or two, not for a letter.
inline constexpr std::size_t SUBJECT_LIMIT = 200;  // code points, the "…" of a cut one included

struct Recipient {
  enum Kind { TO, CC, BCC };
  Kind kind;
  std::string address;  // for display: the domain in Unicode form, cleaned like the subject
  bool outside;         // its domain differs from the envelope sender's domain
};

struct MessageSummary {
  // The first Subject field, unfolded, its encoded words decoded, cleaned for display (control
  // characters as blanks, runs of blanks as one, none at the ends, no bidirectional overrides or
  // isolates) and cut to SUBJECT_LIMIT code points; empty without one.
  std::string subject;
  // The mailboxes of all To fields, then of all Cc fields, then the envelope recipients that
  // neither names (Bcc); each address (as canonical_address spells it) once, in its first place.
  std::vector<Recipient> recipients;
};

// The summary of a message from its header lines (as HeldMessage keeps them) and envelope. A To
// or Cc field that is no readable address list is left out: the checks refuse such a message
// before it is held. `envelope_sender` is the MAIL address without its brackets; when it is
// empty (a bounce) or has no domain, no recipient is outside.
MessageSummary summarize_message(const MessageLines& header, const std::vector<Mailbox>& envelope_recipients,
                                 std::string_view envelope_sender);

// The header value with its RFC 2047 encoded words in B or Q encoding decoded; adjacent encoded
// words are joined without the white space between them. Charsets UTF-8, US-ASCII, ISO-8859-1
// and windows-1252; a word in another charset, or one that is malformed, stays as written. The
// result is valid UTF-8: each byte that begins no valid sequence becomes U+FFFD.
std::string decode_encoded_words(std::string_view value);

}  // namespace vaneproxy
