// The IMAP text of the login, read and written without I/O: commands with quoted strings and
// literals, capability lists, the greeting and the tagged replies.
#include <gtest/gtest.h>

#include "vaneproxy/proto/imap_text.hpp"

using namespace vaneproxy;

namespace {

// Runs tables of raw protocol text through the free functions of imap_text.hpp and compares what
// comes back. Client commands go to parse_imap_command, which yields either an ImapCommand or an
// ImapSyntaxError, and announced_literal is tried on single lines. Server lines go to the
// capability, greeting, status and retagging functions. The log test feeds the parser's result on
// to logged_imap_command, so its rows must also parse. The tests share no state and can run in any
// order.
struct CommandCase {
  const char* what;
  // A std::string, not a const char* like `what`, because one row holds a NUL byte. That row also
  // needs the s suffix, or the text would end at the NUL.
  std::string text;
  // On success: the tag, the name and the arguments; on a syntax error: `fails`, with the tag
  // that the reply carries.
  std::string tag;
  // Expected in upper case however the client typed it. The name and the arguments are not
  // compared in rows that fail.
  std::string name;
  std::vector<std::string> arguments;
  bool fails = false;
};

TEST(ImapCommand, ParsesWhatClientsSendAndRefusesBrokenSyntax) {
  using namespace std::string_literals;
  // A literal's size counts bytes after the line end: in a5, {8+} covers p{w}, CR LF and d1, so
  // braces and line breaks inside it are plain data. An argument of its own loses the
  // announcement, while a list (a8) stays one argument in its raw form, {2} included. In failing
  // rows the tag is empty only where none could be read, as with "+x".
  const std::vector<CommandCase> cases = {
      {"atoms", "a1 LOGIN alice secret\r\n", "a1", "LOGIN", {"alice", "secret"}},
      {"name in any case", "a2 login alice secret\r\n", "a2", "LOGIN", {"alice", "secret"}},
      {"quoted strings with escapes", "a3 LOGIN \"al\\\"ice\" \"p w\\\\d\"\r\n", "a3", "LOGIN", {"al\"ice", "p w\\d"}},
      {"empty quoted strings", "a4 LOGIN \"\" \"\"\r\n", "a4", "LOGIN", {"", ""}},
      {"literals, waiting and not", "a5 LOGIN {5}\r\nalice {8+}\r\np{w}\r\nd1\r\n", "a5", "LOGIN", {"alice", "p{w}\r\nd1"}},
      {"UTF-8 user name", "a6 LOGIN j\xc3\xb6rg pw\r\n", "a6", "LOGIN", {"j\xc3\xb6rg", "pw"}},
      {"initial response", "a7 AUTHENTICATE PLAIN AGFsaWNlAHB3\r\n", "a7", "AUTHENTICATE", {"PLAIN", "AGFsaWNlAHB3"}},
      {"list with a literal as its text", "a8 ID (\"name\" {2}\r\nmu \"v\" NIL)\r\n", "a8", "ID",
       {"(\"name\" {2}\r\nmu \"v\" NIL)"}},
      {"nested list", "a9 ID ((x) y)\r\n", "a9", "ID", {"((x) y)"}},
      {"bare line feed", "b1 NOOP\n", "b1", "NOOP", {}},
      {"tag with a closing bracket", "b]2 NOOP\r\n", "b]2", "NOOP", {}},
      {"empty line", "\r\n", "", "", {}, true},
      {"tag with +", "+x NOOP\r\n", "", "", {}, true},
      {"no command name", "c1 \r\n", "c1", "", {}, true},
      {"unterminated quoted string", "c2 LOGIN \"alice\r\n", "c2", "", {}, true},
      {"backslash quoting a letter", "c3 LOGIN \"a\\lice\" pw\r\n", "c3", "", {}, true},
      {"backslash in an atom", "c4 LOGIN a\\lice pw\r\n", "c4", "", {}, true},
      {"literal shorter than announced", "c5 LOGIN {10}\r\nabc\r\n", "c5", "", {}, true},
      {"literal size no number", "c6 LOGIN {x}\r\nabc\r\n", "c6", "", {}, true},
      {"NUL in a literal", "c7 LOGIN {3}\r\na\0b pw\r\n"s, "c7", "", {}, true},
      {"no line end", "c8 LOGIN a b", "c8", "", {}, true},
      {"list without its end", "c9 ID (x\r\n", "c9", "", {}, true},
      {"bytes after the line end", "d1 NOOP\r\nd2 NOOP\r\n", "d1", "", {}, true},
      {"two blanks", "d3 LOGIN  a b\r\n", "d3", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fails) {
      try {
        parse_imap_command(c.text);
        // Reached only when nothing was thrown. It does not end the test, so the remaining rows
        // still run.
        ADD_FAILURE() << "accepted";
      } catch (const ImapSyntaxError& e) {
        EXPECT_EQ(e.tag, c.tag);
      }
      continue;
    }
    const ImapCommand command = parse_imap_command(c.text);
    EXPECT_EQ(command.tag, c.tag);
    EXPECT_EQ(command.name, c.name);
    EXPECT_EQ(command.arguments, c.arguments);
  }
}

TEST(ImapCommand, FindsTheLiteralALineAnnounces) {
  // The line, the expected size and whether the literal is synchronizing, which a + before the
  // brace turns off. The flag is not compared where no size is expected. An announcement must end
  // the line and stand on its own: after a blank or an opening parenthesis it counts, after the x
  // of x{5} it does not.
  const std::vector<std::tuple<std::string, std::optional<std::size_t>, bool>> cases = {
      {"a LOGIN {5}\r\n", 5, true},
      {"a LOGIN {5+}\r\n", 5, false},
      {"a LOGIN alice {0}\r\n", 0, true},
      {"a ID ({3}\r\n", 3, true},
      {"a LOGIN {12}", 12, true},
      {"a LOGIN \"{5}\"\r\n", std::nullopt, true},
      {"a LOGIN x{5}\r\n", std::nullopt, true},
      {"a LOGIN {}\r\n", std::nullopt, true},
      {"a LOGIN {+}\r\n", std::nullopt, true},
      {"a LOGIN {-5}\r\n", std::nullopt, true},
      {"a NOOP\r\n", std::nullopt, true},
  };
  for (const auto& [line, size, synchronizing] : cases) {
    SCOPED_TRACE(line);
    const auto literal = announced_literal(line);
    // ASSERT, because the lines below dereference both optionals. If only one held a value, going
    // on would be undefined behaviour.
    ASSERT_EQ(literal.has_value(), size.has_value());
    if (!literal) continue;
    EXPECT_EQ(literal->size, *size);
    EXPECT_EQ(literal->synchronizing, synchronizing);
  }
  try {
    // The number is above 2^64 - 1, about 1.8e19. It must raise an error, not wrap round to a
    // small size or pass as a line without a literal.
    announced_literal("t9 LOGIN {99999999999999999999999}\r\n");
    ADD_FAILURE() << "a size past any number accepted";
  } catch (const ImapSyntaxError& e) {
    EXPECT_EQ(e.tag, "t9");
  }
}

TEST(ImapReplies, CapabilitiesAndGreeting) {
  const std::string dovecot = "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID AUTH=XOAUTH2 AUTH=PLAIN] Ready.\r\n";
  EXPECT_EQ(listed_capabilities(dovecot),
            (std::vector<std::string>{"IMAP4rev1", "SASL-IR", "LOGIN-REFERRALS", "ID", "AUTH=XOAUTH2", "AUTH=PLAIN"}));
  EXPECT_EQ(listed_capabilities("* CAPABILITY IMAP4rev1 IDLE\r\n"), (std::vector<std::string>{"IMAP4rev1", "IDLE"}));
  EXPECT_EQ(listed_capabilities("V1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in\r\n"),
            (std::vector<std::string>{"IMAP4rev1", "MOVE"}));
  EXPECT_TRUE(listed_capabilities("* OK Gimap ready for requests\r\n").empty());
  // The word counts only as the response code or the response's own name, not in the free text
  // after another code.
  EXPECT_TRUE(listed_capabilities("* OK [ALERT] CAPABILITY soon\r\n").empty());
  EXPECT_TRUE(has_capability(listed_capabilities(dovecot), "sasl-ir"));
  // Names match whole, though in any case: SASL is only the beginning of SASL-IR.
  EXPECT_FALSE(has_capability(listed_capabilities(dovecot), "SASL"));

  // The client is to see the proxy's mechanisms, not the provider's.
  EXPECT_EQ(greeting_for_client(dovecot, "IMAP4rev1 AUTH=PLAIN"), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Ready.\r\n");
  // Without a complete capability code there is nothing to replace, so the greeting passes
  // unchanged. The last one lacks its closing bracket.
  for (const std::string other : {"* OK Gimap ready\r\n", "* OK [ALERT] Maintenance at noon\r\n",
                                  "* OK [CAPABILITY IMAP4rev1 no end\r\n"})
    EXPECT_EQ(greeting_for_client(other, "IMAP4rev1 AUTH=PLAIN"), other);
}

TEST(ImapReplies, TaggedStatusAndRetagging) {
  // The line, the tag waited for and the expected status. V22 begins with V2 but is another tag,
  // and an empty tag matches nothing.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"V2 OK [CAPABILITY IMAP4rev1] Logged in\r\n", "V2", "OK"},
      {"V2 no [AUTHENTICATIONFAILED] Failed\r\n", "V2", "NO"},
      {"V2 BAD\r\n", "V2", "BAD"},
      {"V22 OK done\r\n", "V2", std::nullopt},
      {"* OK still there\r\n", "V2", std::nullopt},
      {"V2 PREAUTH x\r\n", "V2", std::nullopt},
      {"V2 OK\r\n", "", std::nullopt},
  };
  for (const auto& [line, tag, status] : cases) EXPECT_EQ(tagged_status(line, tag), status) << line;
  EXPECT_EQ(retagged("V2 OK Logged in\r\n", "V2", "a001"), "a001 OK Logged in\r\n");
}

TEST(ImapReplies, LogHidesPasswordsAndResponses) {
  // The user name is logged in quotes even when it came as a literal, so a2's three lines become
  // one. AUTHENTICATE keeps its mechanism, and *** appears only where an initial response was
  // sent: a4 has none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a1 LOGIN alice secret\r\n", "a1 LOGIN \"alice\" ***\r\n"},
      {"a2 LOGIN {5}\r\nalice {6}\r\nsecret\r\n", "a2 LOGIN \"alice\" ***\r\n"},
      {"a3 AUTHENTICATE PLAIN AGFsaWNlAHB3\r\n", "a3 AUTHENTICATE PLAIN ***\r\n"},
      {"a4 AUTHENTICATE PLAIN\r\n", "a4 AUTHENTICATE PLAIN\r\n"},
      {"a5 CAPABILITY\r\n", "a5 CAPABILITY\r\n"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(logged_imap_command(parse_imap_command(text), text), logged);
}

}  // namespace
