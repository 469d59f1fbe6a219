// Byte-literal rendering of protocol log lines and the masking of credentials.
#include <gtest/gtest.h>

#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/command_line.hpp"

using namespace vaneproxy;

TEST(ByteLiteral, RendersBytesAsTheLogShowsThem) {
  struct Case {
    std::string bytes, rendered;
  } cases[] = {
      {"", "b''"},
      {"+OK ready\r\n", "b'+OK ready\\r\\n'"},
      {std::string("\0", 1), "b'\\x00'"},
      {"\xe9\x7f\x1b\t", "b'\\xe9\\x7f\\x1b\\t'"},
      {"it's", "b\"it's\""},
      {"say \"hi\"", "b'say \"hi\"'"},
      {"it's \"both\"", "b'it\\'s \"both\"'"},
      {"back\\slash", "b'back\\\\slash'"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_literal(c.bytes), c.rendered) << c.rendered;
}

TEST(Masking, HidesTheCredentialAndKeepsTheLineEnd) {
  struct Case {
    std::string logged, expected;
  } cases[] = {
      {mask_after_first_blank("PASS secret\r\n"), "PASS ***\r\n"},
      {mask_after_first_blank("pass two words\n"), "pass ***\n"},
      {mask_after_first_blank("PASSWORD\r\n"), "***\r\n"},
      {mask_after_first_blank("PASS secret"), "PASS ***"},
      {mask_from("AUTH XOAUTH2 dXNlcj1h\r\n", 13), "AUTH XOAUTH2 ***\r\n"},
      {mask_from("AUTH PLAIN AGFsaWNl\r\n", 11), "AUTH PLAIN ***\r\n"},
      {mask_from("dXNlcj1h\r\n", 0), "***\r\n"},
      {mask_from("\r\n", 0), "\r\n"},
      {mask_credentials("auth plain AGFsaWNl\r\n"), "auth plain ***\r\n"},
      {mask_credentials("AUTH XOAUTH2 dXNlcj1h\r\n"), "AUTH XOAUTH2 ***\r\n"},
      {mask_credentials("AUTH PLAIN\r\n"), "AUTH PLAIN\r\n"},
      // Every mechanism's initial response: AUTH LOGIN's is the user name, others' a secret.
      {mask_credentials("AUTH LOGIN YWxpY2U=\r\n"), "AUTH LOGIN ***\r\n"},
      {mask_credentials("MAIL FROM:<auth plain x>\r\n"), "MAIL FROM:<auth plain x>\r\n"},
      // Blanks and tabs wherever a server would still read the command.
      {mask_credentials("AUTH  PLAIN AGFsaWNl\r\n"), "AUTH  PLAIN ***\r\n"},
      {mask_credentials("auth\tplain\tAGFsaWNl\r\n"), "auth\tplain\t***\r\n"},
      {mask_credentials("  AUTH PLAIN AGFsaWNl extra\n"), "  AUTH PLAIN ***\n"},
      {mask_credentials("AUTHX PLAIN AGFsaWNl\r\n"), "AUTHX PLAIN AGFsaWNl\r\n"},
      // POP3's PASS wherever it comes, also before USER.
      {mask_credentials("PASS secret\r\n"), "PASS ***\r\n"},
      {mask_credentials(" pass\tsecret words\r\n"), " pass\t***\r\n"},
      {mask_credentials("PASS\r\n"), "PASS\r\n"},
      {mask_credentials("PASSWORD secret\r\n"), "PASSWORD secret\r\n"},
      {mask_credentials(""), ""},
      // The login line that the proxy builds is masked by the same rule.
      {mask_credentials(xoauth2_command("alice@example.test", "token")), "AUTH XOAUTH2 ***\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logged, c.expected);
}
