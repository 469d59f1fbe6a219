// What the countdown window shows about a held message: its subject and recipients, decoded and
// cleaned so that a label shows them as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaneproxy/proto/message_summary.hpp"

using namespace vaneproxy;

namespace {

// One recipient as a line: kind, address and "outside" when so marked.
std::vector<std::string> described(const MessageSummary& summary) {
  static const char* const KINDS[] = {"To", "Cc", "Bcc"};
  std::vector<std::string> lines;
  for (const Recipient& r : summary.recipients)
    lines.push_back(std::string(KINDS[r.kind]) + " " + r.address + (r.outside ? " outside" : ""));
  return lines;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(DecodeEncodedWords, DecodedAndValidUtf8) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text unchanged", " Re: lunch ", " Re: lunch "},
      {"Q with underscore and hex, any case", "=?UTF-8?q?Gr=c3=BC=C3=9Fe_aus_Bonn?=", "Grüße aus Bonn"},
      {"B in UTF-8 amid text", "Re: =?utf-8?B?w7xiZXI=?= alles", "Re: über alles"},
      {"ISO-8859-1", "=?ISO-8859-1?Q?caf=E9?=", "café"},
      {"ISO-8859-1 read as windows-1252", "=?iso-8859-1?q?=93x=94?=", "“x”"},
      {"windows-1252 euro sign", "=?windows-1252?Q?=80_5?=", "€ 5"},
      {"US-ASCII", "=?us-ascii?Q?plain?=", "plain"},
      {"language after the charset", "=?utf-8*de?Q?Hallo?=", "Hallo"},
      {"empty encoded text", "a =?utf-8?q?" "?= b", "a  b"},  // split: "??=" is a trigraph
      {"adjacent words joined across a folding", "=?utf-8?q?a?= \r\n\t=?utf-8?b?Yg==?=", "ab"},
      {"text between words keeps its blanks", "=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"character split between two words", "=?utf-8?B?5pc=?= =?utf-8?B?pQ==?=", "日"},
      {"adjacent words in two charsets", "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "éé"},
      {"word inside a word", "x=?utf-8?q?=C3=A9?=y", "xéy"},
      {"unknown charset kept, blank after it too", "=?koi8-r?q?=F0?= =?utf-8?q?y?=", "=?koi8-r?q?=F0?= y"},
      {"unknown encoding kept", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"bad hex kept", "=?utf-8?q?a=ZZ?=", "=?utf-8?q?a=ZZ?="},
      {"cut hex kept", "=?utf-8?q?a=4?=", "=?utf-8?q?a=4?="},
      {"Base64 cut in a quantum kept", "=?utf-8?b?YWJ?=", "=?utf-8?b?YWJ?="},
      {"blank inside kept", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"unclosed kept", "=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"empty charset kept", "=??q?a?=", "=??q?a?="},
      {"raw invalid byte replaced", "caf\xE9!", "caf\uFFFD!"},
      {"decoded invalid byte replaced", "=?utf-8?q?a=FFb?=", "a\uFFFDb"},
      {"overlong form and surrogate replaced byte by byte", "\xC0\xAF|\xED\xA0\x80",
       "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"},
      {"sequence cut at the end replaced", "ab\xE6\x97", "ab\uFFFD\uFFFD"},
      {"raw UTF-8 kept", "日本語 \U0001F600", "日本語 \U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_encoded_words(c.value), c.expected);
  }
}

TEST(SummarizeMessage, RecipientsFromHeaderAndEnvelope) {
  struct Case {
    const char* name;
    MessageLines header;
    std::vector<Mailbox> envelope;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"To, then Cc, then the envelope's others as Bcc",
       {"Cc: Bea <b@x.test>\r\n", "To: a@x.test\r\n", "\r\n"},
       {{"c", "x.test"}, {"b", "x.test"}, {"a", "x.test"}},
       {"To a@x.test", "Cc b@x.test", "Bcc c@x.test"}},
      {"every To and Cc field, folded ones and group members too",
       {"To: a@x.test,\r\n", "\tTeam: t@x.test;\r\n", "Subject: s\r\n", "TO : d@x.test\r\n",
        "cc: e@x.test\r\n", "\r\n"},
       {},
       {"To a@x.test", "To t@x.test", "To d@x.test", "Cc e@x.test"}},
      {"each address once, in its first place and spelling",
       {"To: A@X.test, a@x.test\r\n", "Cc: \"a\"@x.TEST, b@x.test\r\n", "\r\n"},
       {{"a", "x.test"}, {"B", "X.test"}, {"c", "x.test"}, {"C", "x.test"}},
       {"To A@X.test", "Cc b@x.test", "Bcc c@x.test"}},
      {"a header address that is no envelope recipient is listed",
       {"To: shown@x.test\r\n", "\r\n"},
       {{"real", "x.test"}},
       {"To shown@x.test", "Bcc real@x.test"}},
      {"unreadable fields left out, readable ones kept",
       {"To: <a@x.test\r\n", "Cc: c@x.test\r\n", "To: b@x.test\r\n", "Cc: (x\r\n", "\r\n"},
       {{"a", "x.test"}},
       {"To b@x.test", "Cc c@x.test", "Bcc a@x.test"}},
      {"fields of the body are not read",
       {"To: a@x.test\r\n", "\r\n", "Cc: b@x.test\r\n", ".\r\n"},
       {},
       {"To a@x.test"}},
      {"no header recipients: all Bcc, a local part alone too",
       {"Subject: s\r\n", "\r\n"},
       {{"a", "x.test"}, {"postmaster", std::nullopt}},
       {"Bcc a@x.test", "Bcc postmaster"}},
      {"domain shown in Unicode, compared in ASCII, outside the sender's",
       {"To: j@xn--bcher-kva.test\r\n", "\r\n"},
       {{"J", "BÜCHER.test"}},
       {"To j@bücher.test outside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(summarize_message(c.header, c.envelope, "a@x.test")), c.expected);
  }
}

TEST(SummarizeMessage, OutsideTheSendersDomain) {
  struct Case {
    const char* sender;
    Mailbox recipient;
    bool outside;
  };
  const Case cases[] = {
      {"me@example.test", {"a", "example.test"}, false},
      {"me@Example.TEST", {"a", "example.test"}, false},
      {"me@example.test", {"a", "EXAMPLE.test"}, false},
      {"me@bücher.test", {"a", "xn--bcher-kva.test"}, false},
      {"me@xn--bcher-kva.test", {"a", "BÜCHER.test"}, false},
      {"\"x@y\"@example.test", {"a", "example.test"}, false},  // the last "@" begins the domain
      {"me@example.test", {"a", "other.test"}, true},
      {"me@example.test", {"a", "mail.example.test"}, true},
      {"me@example.test", {"a", "example.test.evil"}, true},
      {"me@bücher.test", {"a", "bucher.test"}, true},
      {"me@example.test", {"postmaster", std::nullopt}, false},
      {"", {"a", "other.test"}, false},         // a bounce
      {"postmaster", {"a", "other.test"}, false},  // a sender without domain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " to " + c.recipient.domain.value_or("(none)"));
    const MessageSummary summary = summarize_message({"\r\n"}, {c.recipient}, c.sender);
    ASSERT_EQ(summary.recipients.size(), 1u);
    EXPECT_EQ(summary.recipients[0].outside, c.outside);
  }
}

TEST(SummarizeMessage, SubjectDecodedCleanedAndCut) {
  const std::string cut_subject = repeated("x", SUBJECT_LIMIT - 1) + "…";
  struct Case {
    const char* name;
    MessageLines header;
    std::string expected;
  };
  const Case cases[] = {
      {"no Subject field", {"To: a@x.test\r\n", "\r\n", "Subject: body\r\n", ".\r\n"}, ""},
      {"first Subject field, blanks at the ends removed",
       {"subject:   first  \r\n", "Subject: second\r\n", "\r\n"},
       "first"},
      {"unfolded, runs of blanks as one", {"Subject: Hello\r\n", " \t world\r\n", "\r\n"}, "Hello world"},
      {"encoded words decoded", {"Subject: Re: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n", "\r\n"}, "Re: Grüße"},
      {"raw control characters as blanks", {"Subject: a\tb\x01" "c\x7f" "d\r\n", "\r\n"}, "a b c d"},
      {"encoded line ends and C1 controls as blanks",
       {"Subject: =?utf-8?q?a=0D=0Ab=C2=85c=E2=80=A8d?=\r\n", "\r\n"},
       "a b c d"},
      {"bidirectional controls removed",
       {"Subject: invoice\u202Efdp.exe \u2066x\u2069\u200F\r\n", "\r\n"},
       "invoicefdp.exe x"},
      {"encoded bidirectional override removed", {"Subject: =?utf-8?q?a=E2=80=AEb?=\r\n", "\r\n"}, "ab"},
      {"invalid UTF-8 replaced", {"Subject: caf\xE9\r\n", "\r\n"}, "caf\uFFFD"},
      {"at the limit kept whole", {"Subject: " + repeated("é", SUBJECT_LIMIT) + "\r\n", "\r\n"},
       repeated("é", SUBJECT_LIMIT)},
      {"one past the limit cut, by code points not bytes",
       {"Subject: " + repeated("é", SUBJECT_LIMIT + 1) + "\r\n", "\r\n"},
       repeated("é", SUBJECT_LIMIT - 1) + "…"},
      {"long subject cut", {"Subject: " + repeated("x", 1000) + "\r\n", "\r\n"}, cut_subject},
      {"blank before the cut dropped",
       {"Subject: " + repeated("x", SUBJECT_LIMIT - 2) + " yyy\r\n", "\r\n"},
       repeated("x", SUBJECT_LIMIT - 2) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_message(c.header, {}, "a@x.test").subject, c.expected);
  }
}

TEST(SummarizeMessage, AddressesCleanedForDisplay) {
  struct Case {
    const char* name;
    Mailbox mailbox;
    const char* expected;
  };
  const Case cases[] = {
      {"override removed", {"moc.knab\u202E", "evil.test"}, "moc.knab@evil.test"},
      {"isolate removed", {"a\u2067b\u2069", "x.test"}, "ab@x.test"},
      {"control characters as one blank", {"a\t\r\nb", "x.test"}, "a b@x.test"},
      {"invalid bytes replaced", {"a\xFF", "x\xC3.test"}, "a\uFFFD@x\uFFFD.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageSummary summary = summarize_message({"\r\n"}, {c.mailbox}, "a@x.test");
    ASSERT_EQ(summary.recipients.size(), 1u);
    EXPECT_EQ(summary.recipients[0].address, c.expected);
  }
  // The same cleaning for an address of the header: a quoted local part may hold any character.
  const MessageSummary from_header =
      summarize_message({"To: \"gpj\u202E.exe\"@x.test\r\n", "\r\n"}, {}, "a@x.test");
  EXPECT_EQ(described(from_header), std::vector<std::string>{"To gpj.exe@x.test"});
}

}  // namespace
