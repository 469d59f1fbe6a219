// Block list, To/Cc count and agent-header removal, on the bytes the SMTP guard hands them, and
// the message it holds for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vaneproxy/proto/checks.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/held_message.hpp"

using namespace vaneproxy;

namespace {

std::vector<std::pair<std::string, bool>> as_pairs(const BlockList& list) {
  std::vector<std::pair<std::string, bool>> out;
  for (const BlockEntry& e : list) out.emplace_back(e.entry, e.exact);
  return out;
}

TEST(ParseBlockList, EntriesKindsAndOrder) {
  using Pairs = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Pairs> expected;
  };
  const Case cases[] = {
      {"empty text gives no list", "", std::nullopt},
      {"separators only give an empty list", " ,\r\n\t,, \v\f\n", Pairs{}},
      {"three lines of mixed entries",
       "Boss@Example.COM\r\n@Typo.example\nbare.example, .Sub.example",
       Pairs{{"boss@example.com", true}, {"@typo.example", false}, {"bare.example", false},
             {".sub.example", false}}},
      {"leading dot is a suffix even with an at sign", ".x@y.example", Pairs{{".x@y.example", false}}},
      {"leading at sign with a second at sign", "@a@b.example", Pairs{{"@a@b.example", false}}},
      {"first at sign decides", "a@b@c", Pairs{{"a@b@c", true}}},
      {"duplicates and order kept", "b.example a@b.example,b.example",
       Pairs{{"b.example", false}, {"a@b.example", true}, {"b.example", false}}},
      // Only ASCII letters are lower-cased; UTF-8 bytes (here "Ü") pass unchanged.
      {"non-ASCII bytes untouched", "\xC3\x9C@X.example", Pairs{{"\xC3\x9C@x.example", true}}},
      {"default list", std::string(DEFAULT_BLOCK_LIST), Pairs{{"@gmial.com", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BlockList> got = parse_block_list(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(as_pairs(*got), *c.expected);
    }
  }
}

// The other IDNA form of an entry is what lets "@bücher.example" block the ASCII spelling that
// clients send, and the other way round.
TEST(ParseBlockList, EntriesInBothIdnaForms) {
  struct Case {
    const char* text;
    const char* ascii_entry;
    const char* unicode_entry;
  };
  const Case cases[] = {
      {"@bücher.example", "@xn--bcher-kva.example", "@bücher.example"},
      // Unicode letters fold to lower case, which the lower-casing of ASCII letters cannot do.
      {"@BÜCHER.Example", "@xn--bcher-kva.example", "@bücher.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", "bücher.example"},
      {".Sub.bücher.example", ".sub.xn--bcher-kva.example", ".sub.bücher.example"},
      // Non-transitional: "ß" is a letter of its own, not "ss".
      {"straße.example", "xn--strae-oqa.example", "straße.example"},
      {"\"Boss\"@bücher.example", "boss@xn--bcher-kva.example", "boss@bücher.example"},
      {"boss\\-2@x.example", "boss-2@x.example", "boss-2@x.example"},
      // An exact entry that is no readable address keeps its text before the last "@".
      {"a@b@bücher.example", "a@b@xn--bcher-kva.example", "a@b@bücher.example"},
      // Labels that IDNA refuses stay as written; the others are still converted.
      {"ab--c.bücher.example", "ab--c.xn--bcher-kva.example", "ab--c.bücher.example"},
      {"@xn--zz.example", "@xn--zz.example", "@xn--zz.example"},
      {"@bü?cher.example", "@bü?cher.example", "@bü?cher.example"},
      {"@a\uFE6Bb.example", "@a\uFE6Bb.example", "@a\uFE6Bb.example"},  // would map to "@"
      {"a@[IPv6:2001:DB8::1]", "a@[ipv6:2001:db8::1]", "a@[ipv6:2001:db8::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BlockList list = parse_block_list(c.text).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ascii_entry, c.ascii_entry);
    EXPECT_EQ(list[0].unicode_entry, c.unicode_entry);
  }
}

TEST(IsBlocked, MatchingRule) {
  struct Case {
    const char* list;
    const char* address;
    bool blocked;
  };
  const Case cases[] = {
      {"Boss@Example.com", "boss@example.com", true},
      {"boss@example.com", "other@example.com", false},  // exact entry: that one address only
      {"boss@example.com", "xboss@example.com", false},
      {"@example.com", "a@example.com", true},
      {"@example.com", "a@sub.example.com", false},  // "@domain": that very domain only
      {"@example.com", "a@badexample.com", false},
      {"example.com", "a@example.com", true},  // bare domain: any address ending with it
      {"example.com", "a@sub.example.com", true},
      {"example.com", "a@badexample.com", true},
      {"example.com", "a@example.com.evil", false},
      {".example.com", "a@sub.example.com", true},  // leading dot: subdomains only
      {".example.com", "a@example.com", false},
      {".x@example.com", "a.x@example.com", true},
      {"example.com", "", false},
      {", \n", "a@example.com", false},
      {"x.example boss@example.com x.example", "boss@example.com", true},
      {"boss@example.com x.example boss@example.com", "a@x.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.address);
    EXPECT_EQ(is_blocked(c.address, parse_block_list(c.list).value()), c.blocked);
  }
}

// The recipient as the provider will deliver to it, whatever its spelling in the RCPT line.
TEST(IsBlocked, RecipientOfRcptLineInAnySpelling) {
  struct Case {
    const char* list;
    const char* line;
    bool blocked;
  };
  const Case cases[] = {
      {"victim-blocked@x.example", "RCPT TO:<\"victim-blocked\"@x.example>\r\n", true},
      {"victim-blocked@x.example", "RCPT TO:<\"victim\\-blocked\"@x.example>\r\n", true},
      {"victim-blocked@x.example", "rcpt to:<Victim\\-Blocked@X.Example>\r\n", true},
      {"victim-blocked@x.example", "RCPT TO:<@relay.example,@b.example:victim-blocked@x.example>\r\n", true},
      {"\"Victim-Blocked\"@x.example", "RCPT TO: victim-blocked@x.example SIZE=10\r\n", true},
      {"victim-blocked@x.example", "RCPT TO:<\"victim-blocked \"@x.example>\r\n", false},
      {"victim-blocked@x.example", "RCPT TO:<victim-blocked@x.example.evil>\r\n", false},
      {"@bücher.example", "RCPT TO:<x@xn--bcher-kva.example>\r\n", true},
      {"@xn--bcher-kva.example", "RCPT TO:<x@bücher.example>\r\n", true},
      {"@BÜCHER.example", "RCPT TO:<x@XN--BCHER-KVA.example>\r\n", true},
      {"@bücher.example", "RCPT TO:<x@BüCHER.example>\r\n", true},
      {"@bücher.example", "RCPT TO:<x@bücher。example>\r\n", true},  // ideographic full stop
      {"@bücher.example", "RCPT TO:<x@sub.xn--bcher-kva.example>\r\n", false},
      {"@bücher.example", "RCPT TO:<x@bucher.example>\r\n", false},
      {"@straße.example", "RCPT TO:<x@strasse.example>\r\n", false},
      {"bücher.example", "RCPT TO:<x@mail.xn--bcher-kva.example>\r\n", true},
      // A bare domain is a suffix of the address as it reads in Unicode, too.
      {"cher.example", "RCPT TO:<x@xn--bcher-kva.example>\r\n", true},
      {".bücher.example", "RCPT TO:<x@a.xn--bcher-kva.example>\r\n", true},
      {".bücher.example", "RCPT TO:<x@xn--bcher-kva.example>\r\n", false},
      {"bücher.example", "RCPT TO:<x@xn--bcher-kva.example.evil>\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.line);
    EXPECT_EQ(is_blocked(rcpt_address(c.line).value(), parse_block_list(c.list).value()), c.blocked);
  }
}

TEST(RcptAddress, CanonicalRecipient) {
  struct Case {
    const char* line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"RCPT TO:<Ann@X.Example>\r\n", "ann@x.example"},
      {"rcpt to: \t<ann@x.example> NOTIFY=NEVER ORCPT=rfc822;b@y.example\r\n", "ann@x.example"},
      {"RCPT TO:ann@x.example SIZE=10\r\n", "ann@x.example"},
      {"RCPT TO:\"a b\"@x.example SIZE=10\r\n", "a b@x.example"},
      // In quotes, ">" and "@" are characters of the local part.
      {"RCPT TO:<\"A>B@C\\\"d\"@x.example>\r\n", "a>b@c\"d@x.example"},
      {"RCPT TO:<@A.example:ann@x.example>\r\n", "ann@x.example"},
      {"RCPT TO:<x@BÜCHER.example>\r\n", "x@xn--bcher-kva.example"},
      {"RCPT TO:<Jürgen@x.example>\r\n", "jürgen@x.example"},
      {"RCPT TO:<x@Ab--C.example>\r\n", "x@ab--c.example"},
      {"RCPT TO:<x@[IPv6:2001:DB8::1]>\r\n", "x@[ipv6:2001:db8::1]"},
      {"RCPT TO:<Postmaster>\r\n", "postmaster"},
      {"RCPT TO:<>\r\n", ""},
      {"RCPT TO <ann@x.example>\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rcpt_address(c.line), c.address);
  }
}

TEST(RcptAddress, UnreadablePathThrows) {
  const char* const lines[] = {
      "RCPT TO:\r\n",
      "RCPT TO: \t\r\n",
      "RCPT TO:<\"ann@x.example>\r\n",           // unclosed quote
      "RCPT TO:<ann@x.example\r\n",              // "<" without ">"
      "RCPT TO:<ann@x.example NOTIFY=NEVER\r\n",
      "RCPT TO:<<ann@x.example>>\r\n",
      "RCPT TO:<\"ann\x01\"@x.example>\r\n",     // control character in quotes
      "RCPT TO:<ann(x)@x.example>\r\n",          // comments are not part of SMTP
      "RCPT TO:<ann@b@x.example>\r\n",
      "RCPT TO:<ann@x..example>\r\n",
      "RCPT TO:<ann@>\r\n",
      "RCPT TO:<@relay.example>\r\n",            // a source route without its mailbox
      "RCPT TO:<ann@[1.2.3.4>\r\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_THROW(rcpt_address(line), std::invalid_argument);
  }
}

TEST(ToCcCount, HeaderFieldsAndExclusions) {
  struct Case {
    const char* name;
    MessageLines data;
    const char* exclude;
    int count;
  };
  const MessageLines folded = {
      "From: me@home.example\r\n",
      "To: Ann <ann@a.example>, bob@b.example,\r\n",
      "\tcid@b.example\r\n",
      "Cc: dan@d.example\r\n",
      "Subject: hi\r\n",
      "\r\n",
      "body\r\n",
      ".\r\n",
  };
  const MessageLines unicode = {
      "To: a@xn--bcher-kva.example, \"B\"@BÜCHER.example\r\n",
      "Cc: c@bücher.example.evil\r\n",
      "\r\n",
      ".\r\n",
  };
  const Case cases[] = {
      {"folded To and a Cc", folded, "", 4},
      {"suffix exclusion shared by two", folded, "@b.example", 2},
      {"exclusions with commas and capitals", folded, "ANN@a.example,d.example", 2},
      {"exact exclusion of another address removes nothing", folded, "ann@b.example", 4},
      {"exclusion of a domain in either IDNA form", unicode, "@bücher.example", 1},
      {"exact exclusion of a quoted local part", unicode, "b@xn--bcher-kva.example", 2},
      {"no To or Cc", {"From: a@x.example\r\n", "\r\n", ".\r\n"}, "", 0},
      {"Bcc, Reply-To, Resent-To and a longer name are not counted",
       {"Bcc: a@x.example\r\n", "Reply-To: b@x.example\r\n", "Resent-To: c@x.example\r\n",
        "To-Do: d@x.example\r\n", "\r\n", ".\r\n"},
       "", 0},
      {"blanks before the colon still make the field",
       {"To : a@x.example\r\n", "Cc\t: b@x.example\r\n", "\r\n", ".\r\n"}, "", 2},
      {"field names in any case", {"TO: a@x.example\r\n", "cC: b@x.example\r\n", ".\r\n"}, "", 2},
      {"a line without a leading blank ends the fold",
       {"To: a@x.example,\r\n", " b@x.example\r\n", "X-Other: c@x.example\r\n",
        " d@x.example\r\n", "\r\n", ".\r\n"},
       "", 2},
      {"several To and Cc fields add up",
       {"To: a@x.example\r\n", "Cc: b@x.example\r\n", "To: c@x.example, d@x.example\r\n",
        "cc: e@x.example\r\n", "\r\n", ".\r\n"},
       "", 5},
      {"duplicates counted", {"To: a@x.example, a@x.example\r\n", "\r\n", ".\r\n"}, "", 2},
      {"address glued to the field name counts",
       {"To:a@x.example\r\n", "\r\n", ".\r\n"}, "", 1},
      {"glued address falls to an exact exclusion",
       {"To:a@x.example\r\n", "\r\n", ".\r\n"}, "a@x.example", 0},
      {"body never looked at",
       {"To: a@x.example\r\n", "\r\n", "To: b@x.example\r\n", "Cc: (c@x.example\r\n", ".\r\n"},
       "", 1},
      {"without an empty line everything is header",
       {"Subject: s\r\n", "To: a@x.example\r\n", "Cc: b@x.example\r\n", ".\r\n"}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(EXPECT_EQ(to_cc_count(c.data, c.exclude), c.count));
  }
}

// The value of one To field, read by the address-list grammar of mail headers, obsolete forms
// included: what a reader of the message will see as its recipients.
TEST(ToCcCount, AddressListGrammar) {
  struct Case {
    const char* value;
    int count;
  };
  const Case cases[] = {
      {"\"Doe, John\" <j@x.example>", 1},
      {"\"a,b\"@x.example, \"c\\\"d\"@x.example", 2},
      {"\"a@x.example\" <a@x.example>", 1},
      {"\"a\\@x.example\" <b@x.example>", 1},
      {"(Ann \"office, a) a@x.example", 1},                   // a quote in a comment is a character
      {"(a (b, c) d\\) e) a@x.example (f, g@x.example)", 1},  // nested and escaped parentheses
      {"John Q. Public <jqp@x.example>, =?UTF-8?Q?J=C3=BCrgen?= <j@x.example>", 2},
      {"Jürgen <jürgen@bücher.example>", 1},
      {"a . b (c) @ x . example", 1},
      {"<@relay.example,@b.example:a@x.example>", 1},
      {"a@[1.2.3.4], b@[IPv6:2001:db8::1]", 2},
      {"Team: a@x.example, \"B\" <b@x.example>;, c@x.example", 3},
      {"undisclosed-recipients:;", 0},
      {"Empty: (nobody) ;, Other:,;", 0},
      {",, a@x.example,,, b@x.example,", 2},
      {"root, Postmaster <postmaster>", 2},  // local parts alone
      {"(nobody)", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const MessageLines data = {std::string("To: ") + c.value + "\r\n", "\r\n", ".\r\n"};
    EXPECT_NO_THROW(EXPECT_EQ(to_cc_count(data, ""), c.count));
  }
}

TEST(ToCcCount, UnreadableFieldThrowsNamingIt) {
  struct Case {
    MessageLines header;
    const char* field;
  };
  const Case cases[] = {
      {{"To: \"Doe, John <j@x.example>\r\n"}, "To"},
      {{"Cc: (a@x.example\r\n"}, "Cc"},
      {{"To: <a@x.example\r\n"}, "To"},
      {{"To: a@x.example>\r\n"}, "To"},
      {{"Cc: a@x.example)\r\n"}, "Cc"},
      {{"To: a@x.example; b@x.example\r\n"}, "To"},
      {{"To: Team: a@x.example\r\n"}, "To"},
      {{"To: A: B: b@x.example;;\r\n"}, "To"},
      {{"To: <>\r\n"}, "To"},
      {{"To: a@\r\n"}, "To"},
      {{"To: @x.example\r\n"}, "To"},
      {{"To: a@x.example b@x.example\r\n"}, "To"},
      {{"To: Ann a@x.example <b@x.example>\r\n"}, "To"},
      {{"To: a@x.example \\ b@x.example\r\n"}, "To"},
      {{"cC : [1.2.3.4 <a@x.example>\r\n"}, "Cc"},  // the field's own name, not the client's
      {{"To: a@x.example,\r\n", " (b@x.example\r\n", "Subject: )\r\n"}, "To"},
      {{"To: a@x.example\r\n", "Cc: b@x.example, <c@x.example\r\n", "To: \"\r\n"}, "Cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.front());
    try {
      to_cc_count(c.header, "");
      ADD_FAILURE() << "no exception";
    } catch (const UnreadableAddressField& e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
}

TEST(RemoveAgentHeader, RemovesWholeFieldsFromHeaderOnly) {
  struct Case {
    const char* name;
    MessageLines data;
    MessageLines expected;
  };
  const Case cases[] = {
      {"folded User-Agent with its continuation, X-Mailer in capitals",
       {"From: a@x.example\r\n", "User-Agent: Client/1.0\r\n", "\t(Linux)\r\n",
        "X-MAILER: Mailer 2\r\n", "Subject: s\r\n", "\r\n", "body\r\n", ".\r\n"},
       {"From: a@x.example\r\n", "Subject: s\r\n", "\r\n", "body\r\n", ".\r\n"}},
      {"a longer field name and other folded fields stay",
       {"X-Mailer-Version: 3\r\n", " cont\r\n", "Subject: a\r\n", " b\r\n", "\r\n", ".\r\n"},
       {"X-Mailer-Version: 3\r\n", " cont\r\n", "Subject: a\r\n", " b\r\n", "\r\n", ".\r\n"}},
      {"adjacent fields, the continuation ends at the next field",
       {"X-Mailer: m\r\n", " more\r\n", "User-Agent: u\r\n", "To: b@x.example\r\n", "\r\n",
        ".\r\n"},
       {"To: b@x.example\r\n", "\r\n", ".\r\n"}},
      {"agent lines in the body stay",
       {"Subject: s\r\n", "\r\n", "User-Agent: quoted\r\n", "X-Mailer: quoted\r\n", ".\r\n"},
       {"Subject: s\r\n", "\r\n", "User-Agent: quoted\r\n", "X-Mailer: quoted\r\n", ".\r\n"}},
      {"without an empty line the whole message is header",
       {"Subject: s\r\n", "User-Agent: u\r\n", ".\r\n"}, {"Subject: s\r\n", ".\r\n"}},
      {"a blank before the colon still makes the field",
       {"User-Agent : u\r\n", "x-mailer\t: m\r\n", "\r\n", ".\r\n"}, {"\r\n", ".\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLines data = c.data;
    remove_agent_header(data);
    EXPECT_EQ(data, c.expected);
  }
}

// The client's lines arrive in pieces of whole lines, cut wherever its writes and the network
// cut them: every cut gives the same message, and what follows the line that ends it (a
// pipelined command) is left to be read as a command.
TEST(HeldMessage, AnyCutIntoWholeLinesHoldsTheSameMessageUpToItsEnd) {
  struct Case {
    std::vector<std::string> lines;  // the message's lines, its end among them, then what follows
    std::size_t header_lines;        // of the message's lines, those held as its header
    std::size_t message_lines;       // the message's lines up to and including its end
  } cases[] = {
      {{"To: a@x.test\r\n", "Cc: b@y.test\r\n", "\r\n", "body\r\n", "..stuffed\r\n", ".\r\n", "QUIT\r\n"}, 3, 6},
      {{"Subject: s\r\n", "\r\n", ".\r\n", "QUIT\r\n", "NOOP\r\n"}, 2, 3},  // an empty body
      {{"Subject: s\r\n", ".\r\n", "QUIT\r\n"}, 2, 2},                         // no body at all
      {{"Subject: s\r\n", "\r\n", "bare\n", "feeds\n", ".\r\n", "QUIT\r\n"}, 2, 5},  // bare line feeds
      {{"Subject: s\r\n", "\r\n", "x.\r\n", " .\r\n", ".\r\n"}, 2, 5},           // lines that only end in "."
  };
  for (const Case& c : cases) {
    std::string message, following;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      (i < c.message_lines ? message : following) += c.lines[i];
    }
    const MessageLines header(c.lines.begin(), c.lines.begin() + static_cast<std::ptrdiff_t>(c.header_lines));
    // Each bit of `cuts` says whether a piece ends after that line.
    for (unsigned cuts = 0; cuts < (1u << (c.lines.size() - 1)); ++cuts) {
      SCOPED_TRACE(message + following + " cut " + std::to_string(cuts));
      HeldMessage held;
      std::string taken, piece;
      bool ended = false;
      for (std::size_t i = 0; i < c.lines.size() && !ended; ++i) {
        piece += c.lines[i];
        if (i + 1 < c.lines.size() && !(cuts >> i & 1)) continue;
        const auto added = held.add(piece);
        ASSERT_LE(added.taken, piece.size());
        taken += piece.substr(0, added.taken);
        ended = added.ended;
        // A piece is taken whole unless the message ends in it.
        if (!ended) {
          EXPECT_EQ(added.taken, piece.size());
        }
        piece.erase(0, added.taken);
      }
      EXPECT_TRUE(ended);
      EXPECT_EQ(taken, message);
      EXPECT_EQ(held.header(), header);
      std::string sent;
      for (const auto& buffer : held.buffers()) sent.append(static_cast<const char*>(buffer.data()), buffer.size());
      EXPECT_EQ(sent, message);
      std::vector<std::string> visited;
      held.for_each_line([&](std::string_view line) { visited.emplace_back(line); });
      EXPECT_EQ(visited, std::vector<std::string>(c.lines.begin(), c.lines.begin() + static_cast<std::ptrdiff_t>(c.message_lines)));
    }
  }
}

}  // namespace

TEST(RequireUtf8, AcceptsUtf8AndRefusesWhatIsNot) {
  const std::pair<std::string, bool> cases[] = {
      {"alice@example.test", true},
      {"J\xc3\xbcrgen@b\xc3\xbc\x63her.example", true},  // two-byte sequences
      {"\xf0\x9f\x93\xa7", true},                         // four bytes
      {"\xc3", false},                                     // cut short
      {"\xc0\xaf", false},                                 // overlong "/"
      {"\xed\xa0\x80", false},                             // a surrogate
      {"\xf4\x90\x80\x80", false},                         // past U+10FFFF
      {"a\x80z", false},                                   // a continuation byte alone
  };
  for (const auto& [bytes, valid] : cases) {
    SCOPED_TRACE(bytes);
    if (valid)
      EXPECT_NO_THROW(vaneproxy::require_utf8(bytes, "Name"));
    else
      EXPECT_THROW(vaneproxy::require_utf8(bytes, "Name"), std::invalid_argument);
  }
}
