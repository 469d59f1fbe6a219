// Block list, To/Cc count and agent-header removal, on the bytes the SMTP guard hands them, and
// the message it holds for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "held_message.hpp"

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
  const Case cases[] = {
      {"folded To and a Cc", folded, "", 4},
      {"suffix exclusion shared by two", folded, "@b.example", 2},
      {"exclusions with commas and capitals", folded, "ANN@a.example,d.example", 2},
      {"exact exclusion of another address removes nothing", folded, "ann@b.example", 4},
      {"no To or Cc", {"From: a@x.example\r\n", "\r\n", ".\r\n"}, "", 0},
      {"Bcc, Reply-To, Resent-To and a blank before the colon are not counted",
       {"Bcc: a@x.example\r\n", "Reply-To: b@x.example\r\n", "Resent-To: c@x.example\r\n",
        "To : d@x.example\r\n", "\r\n", ".\r\n"},
       "", 0},
      {"field names in any case", {"TO: a@x.example\r\n", "cC: b@x.example\r\n", ".\r\n"}, "", 2},
      {"a line without a leading blank ends the fold",
       {"To: a@x.example\r\n", " b@x.example\r\n", "X-Other: c@x.example\r\n",
        " d@x.example\r\n", "\r\n", ".\r\n"},
       "", 2},
      {"quoted display name that is an address adds nothing",
       {"To: \"a@x.example\" <a@x.example>\r\n", "\r\n", ".\r\n"}, "", 1},
      {"backslash in a word adds nothing",
       {"To: \"a\\@x.example\" <b@x.example>\r\n", "\r\n", ".\r\n"}, "", 1},
      {"unquoted word with at sign in a display name counts",
       {"To: Ann a@x.example <b@x.example>\r\n", "\r\n", ".\r\n"}, "", 2},
      {"duplicates counted", {"To: a@x.example, a@x.example\r\n", "\r\n", ".\r\n"}, "", 2},
      {"address glued to the field name counts",
       {"To:a@x.example\r\n", "\r\n", ".\r\n"}, "", 1},
      {"glued address escapes an exact exclusion",
       {"To:a@x.example\r\n", "\r\n", ".\r\n"}, "a@x.example", 1},
      {"glued address falls to a suffix exclusion",
       {"To:a@x.example\r\n", "\r\n", ".\r\n"}, "@x.example", 0},
      {"body never looked at",
       {"To: a@x.example\r\n", "\r\n", "To: b@x.example\r\n", "Cc: c@x.example\r\n", ".\r\n"},
       "", 1},
      {"without an empty line everything is header",
       {"Subject: s\r\n", "To: a@x.example\r\n", "Cc: b@x.example\r\n", ".\r\n"}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_cc_count(c.data, c.exclude), c.count);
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
