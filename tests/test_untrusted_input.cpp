// Files and answers that come from outside the program: whatever they hold is refused with a
// message that names the source but never quotes a secret, or read into values that the clock
// and the integer types can hold.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "settings_store.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/token_answer.hpp"
#include "vaneproxy/oauth/token_file.hpp"

namespace {

using namespace std::chrono;
using vaneproxy::oauth::Clock;

const std::string SECRET = "zq7-never-in-a-message";
const nlohmann::json CLIENT_CONFIG = {{"installed", {{"token_uri", "https://auth.example.test/token"}}}};

// Only std::runtime_error is turned into text. The JSON library's own exceptions derive from
// std::exception instead, so one that leaks out of a reader unwrapped leaves this function too and
// fails the test. The fallback text holds no file name, so input that is wrongly accepted fails
// the file name check.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FileErrors, NameTheFileButNeverQuoteASecret) {
  TempDir temp;
  const std::string client_file = (temp.path / "client.json").string();
  struct Case {
    const char* name;
    std::string text;
    // Runs the reader on the text and returns its message. A reader that takes text is handed a
    // made-up path, while Params opens a file itself and needs a real one in the temporary folder.
    std::function<std::string(const std::string& text)> error;
    std::string file_name;
  };
  const Case cases[] = {
      {"settings file cut inside the secret",
       R"({"email": "a@example.test", "client_secret": ")" + SECRET,
       [](const std::string& text) {
         return error_of([&] { mailvane::decode_record(text, "/store/mailvane_ini.json"); });
       },
       "mailvane_ini.json"},
      {"settings file with a bad byte after the secret",
       R"({"client_secret": ")" + SECRET + "\" !}",
       [](const std::string& text) {
         return error_of([&] { mailvane::decode_record(text, "/store/mailvane_ini.json"); });
       },
       "mailvane_ini.json"},
      // A number too large for any number type is an error of its own kind in the parser.
      {"settings file with a number out of range",
       R"({"client_secret": ")" + SECRET + R"(", "smtp_port": 666E6633333})",
       [](const std::string& text) {
         return error_of([&] { mailvane::decode_record(text, "/store/mailvane_ini.json"); });
       },
       "mailvane_ini.json"},
      {"client configuration with a number out of range",
       R"({"installed": {"client_id": "id", "client_secret": ")" + SECRET + R"(", "port": 1e999}})",
       [&](const std::string& text) {
         // The unnamed stream is destroyed at the end of this statement, which flushes and closes
         // the file before Params opens it.
         std::ofstream(client_file) << text;
         return error_of([&] { vaneproxy::Params parameters(client_file); });
       },
       "client.json"},
      {"client configuration cut inside the secret",
       R"({"installed": {"client_id": "id", "client_secret": ")" + SECRET,
       [&](const std::string& text) {
         std::ofstream(client_file) << text;
         return error_of([&] { vaneproxy::Params parameters(client_file); });
       },
       "client.json"},
      {"token file cut inside the token",
       R"({"token": ")" + SECRET,
       [](const std::string& text) {
         return error_of([&] { vaneproxy::decode_token_file(text, "/store/token-a.json", CLIENT_CONFIG); });
       },
       "token-a.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.error(c.text);
    EXPECT_NE(error.find(c.file_name), std::string::npos) << error;
    // Looks for the first eight characters only, so a message that quotes a shortened piece from
    // the start of the secret fails as well.
    EXPECT_EQ(error.find(SECRET.substr(0, 8)), std::string::npos) << error;
  }
}

TEST(TokenFile, ExpiryMustBeWithinTheClocksRange) {
  struct Case {
    const char* expiry;
    // Acceptance goes by whole years, 1678 to 2261. A signed 64-bit count of nanoseconds reaches
    // from September 1677 to April 2262, so the first second of 2262 would still fit and is
    // refused all the same.
    bool accepted;
  };
  // The clock counts nanoseconds from 1970: about 292 years either way.
  const Case cases[] = {
      {"2024-05-01T12:34:56Z", true},   {"2261-12-31T23:59:59Z", true},
      {"2262-01-01T00:00:00Z", false},  {"7257-05-01T12:34:56Z", false},
      {"1678-01-01T00:00:00Z", true},   {"1677-12-31T23:59:59Z", false},
      {"0001-01-01T00:00:00+00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    const std::string text = nlohmann::json{{"token", "t"}, {"expiry", c.expiry}}.dump();
    if (!c.accepted) {
      EXPECT_THROW(vaneproxy::decode_token_file(text, "token-a.json", CLIENT_CONFIG), std::runtime_error);
      continue;
    }
    const auto read = vaneproxy::decode_token_file(text, "token-a.json", CLIENT_CONFIG);
    ASSERT_TRUE(read.expiry);
    // The result depends on the day the test runs and is dropped; the call itself must cope with
    // an expiry at either end of the range.
    static_cast<void>(read.valid());
    // What the encoder writes must be accepted by the same decoder and give the same instant, at
    // the edges of the range too.
    const auto again = vaneproxy::decode_token_file(vaneproxy::encode_token_file(read, vaneproxy::DEFAULT_MODE),
                                                    "token-a.json", CLIENT_CONFIG);
    EXPECT_EQ(again.expiry, read.expiry);
  }
}

TEST(TokenAnswer, LifetimeIsBoundedByTheLongest) {
  // A fixed start makes the expected expiry exact, whatever the time of the run.
  const Clock::time_point now = sys_days(year(2024) / 5 / 1);
  // std::chrono counts a year as 31556952 seconds, the Gregorian average, so this is 3155695200
  // seconds and not a calendar century.
  const auto longest = duration_cast<seconds>(years(100));
  struct Case {
    const char* expires_in;  // JSON
    // Without a value, the grant must still be read but carry no expiry. Numbers beyond the limit
    // are cut to it: 18446744073709551615 is 2^64 - 1, which a plain cast to a signed 64-bit
    // integer would turn into -1. The string of twenty nines is not cut but ignored.
    std::optional<Clock::duration> lifetime;
  };
  const Case cases[] = {
      {"3599", seconds(3599)},
      {"\"3600\"", seconds(3600)},
      {"-5", seconds(-5)},
      {"1e300", longest},
      {"-1e300", -longest},
      {"18446744073709551615", longest},
      {"\"99999999999999999999\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // Pasted in unquoted, so each case chooses its own JSON type: 3599 arrives as a number, "3600"
    // as a string.
    const std::string body = std::string(R"({"access_token": "t", "expires_in": )") + c.expires_in + "}";
    vaneproxy::oauth::HttpAnswer answer{.status = 200, .status_line = "HTTP/1.1 200 OK", .body = body};
    const auto grant = vaneproxy::oauth::read_grant(answer, now);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->access_token, "t");
    if (c.lifetime) {
      ASSERT_TRUE(grant->expiry);
      EXPECT_EQ(*grant->expiry - now, *c.lifetime);
    } else {
      EXPECT_FALSE(grant->expiry);
    }
  }
}

TEST(SettingsFile, NumbersMustBeWholeAndFitAnInt) {
  struct Case {
    const char* smtp_port;  // JSON
    // No value means refusal. 4294967296 is 2^32 and would become 0 if cut to 32 bits; -2147483649
    // is one below the smallest int and would wrap to 2147483647.
    std::optional<int> read;
  };
  const Case cases[] = {
      {"2525", 2525},          {"2525.0", 2525},        {"-1", -1},
      {"2525.5", std::nullopt}, {"1e20", std::nullopt}, {"4294967296", std::nullopt},
      {"-2147483649", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smtp_port);
    // Starts from a complete default record, so the port is the only field that can cause a
    // refusal.
    auto doc = nlohmann::json::parse(mailvane::encode_record(mailvane::SettingsRecord{}));
    doc["smtp_port"] = nlohmann::json::parse(c.smtp_port);
    if (c.read) {
      EXPECT_EQ(mailvane::decode_record(doc.dump(), "mailvane_ini.json").smtp_port, *c.read);
    } else {
      const std::string error = error_of([&] { mailvane::decode_record(doc.dump(), "mailvane_ini.json"); });
      // The message must name the field at fault, in double quotes.
      EXPECT_NE(error.find("\"smtp_port\""), std::string::npos) << error;
    }
  }
}

}  // namespace
