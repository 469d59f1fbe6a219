// The pure parts of the OAuth client: encodings, the requests to the loopback listener, the token
// endpoint's answer and the browser commands.
#include <gtest/gtest.h>

#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/redirect.hpp"
#include "vaneproxy/oauth/token_answer.hpp"

namespace {

using namespace vaneproxy::oauth;
using namespace std::chrono_literals;

TEST(OAuthEncoding, UrlAndQueryEncodingRoundTrip) {
  struct Case {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e", "a%20b%2Bc%26d%3De"},
      {"https://mail.example.test/", "https%3A%2F%2Fmail.example.test%2F"},
      {std::string("\xc3\xa9\x00\xff", 4), "%C3%A9%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(query_decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(OAuthEncoding, QueryDecodingOfWhatBrowsersSend) {
  struct Case {
    std::string encoded;
    std::string plain;
  } cases[] = {
      {"a+b", "a b"},
      {"%2f%2F", "//"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_decode(c.encoded), c.plain) << c.encoded;
}

TEST(OAuthEncoding, ParseQueryKeepsTheFirstValue) {
  struct Case {
    std::string query;
    Query parsed;
  } cases[] = {
      {"", {}},
      {"code=4%2F0A&state=s+1", {{"code", "4/0A"}, {"state", "s 1"}}},
      {"state=first&state=second", {{"state", "first"}}},
      {"&&flag&empty=&=nokey", {{"flag", ""}, {"empty", ""}, {"", "nokey"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.parsed) << c.query;
}

TEST(OAuthEncoding, FormBodyAndPkce) {
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"scope", "a b"}, {"x&y", "1=2"}}),
            "grant_type=refresh_token&scope=a%20b&x%26y=1%3D2");
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(html_escape("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

TEST(OAuthEncoding, Base64UrlDecodingTakesOnlyItsOwnAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"-_8", "\xfb\xff"},
      {"eyJhIjoxfQ", R"({"a":1})"},
      {"+/8", std::nullopt},
      {"eyJhIjoxfQ==", std::nullopt},
      {"eyJh IjoxfQ", std::nullopt},
      {"eyJhI", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

TEST(RedirectRequest, OnlyGetOfTheRootPathIsTheRedirect) {
  struct Case {
    std::string head;
    std::optional<Query> query;
    bool start_page = false;
  } cases[] = {
      {"GET /?code=c&state=s HTTP/1.1\r\nHost: localhost\r\n\r\n", Query{{"code", "c"}, {"state", "s"}}},
      {"GET / HTTP/1.1\r\n\r\n", Query{}},
      {"GET /?error=access_denied&iss=https%3A%2F%2Fid HTTP/1.1\r\n\r\n",
       Query{{"error", "access_denied"}, {"iss", "https://id"}}},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /?code=c HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?code=c\r\n\r\n", std::nullopt},
      {"GET\r\n\r\n", std::nullopt},
      {"", std::nullopt},
      {"GET /start HTTP/1.1\r\nHost: localhost\r\n\r\n", std::nullopt, true},
      {"GET /start?state=s HTTP/1.1\r\n\r\n", std::nullopt, true},
      {"GET /starts HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /start HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /start\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_query(c.head), c.query) << c.head;
    EXPECT_EQ(asks_for_start_page(c.head), c.start_page) << c.head;
  }
}

TEST(RedirectRequest, ResponseCarriesTheEscapedPage) {
  const std::string response = http_response({404, "Not Found", "Not <found>", "a & b"});
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("<h1>Not &lt;found&gt;</h1><p>a &amp; b</p>"), std::string::npos) << body;
}

// The body of a token answer whose ID token carries `claims`.
std::string with_id_token(const std::string& claims) {
  return R"({"access_token":"at","id_token":")" + base64url(R"({"alg":"RS256"})") + "." + base64url(claims) +
         R"(.c2ln"})";
}

TEST(TokenAnswer, GrantsAndProviderTexts) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::optional<std::string> token;
    std::optional<Clock::time_point> expiry;
    std::optional<std::string> refresh_token;
    std::optional<std::vector<std::string>> scopes;
    std::string provider_text;
    std::optional<std::string> mailbox = std::nullopt;
  } cases[] = {
      {"full grant",
       {200, "HTTP/1.1 200 OK",
        R"({"access_token":"at","expires_in":3599,"refresh_token":"rt","scope":"a  b","token_type":"Bearer"})"},
       "at",
       now + 3599s,
       "rt",
       std::vector<std::string>{"a", "b"},
       "HTTP/1.1 200 OK"},
      {"lifetime as text, no refresh token",
       {200, "", R"({"access_token":"at","expires_in":"60"})"},
       "at",
       now + 60s,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
      {"unreadable lifetime",
       {200, "", R"({"access_token":"at","expires_in":"soon"})"},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
      {"refused grant",
       {400, "HTTP/1.1 400 Bad Request",
        R"({"error":"invalid_grant","error_description":"grant request is invalid"})"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "grant request is invalid"},
      {"error code only",
       {401, "HTTP/1.1 401 Unauthorized", R"({"error":"invalid_client","error_description":""})"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "invalid_client"},
      {"token in a failed answer",
       {500, "HTTP/1.1 500 Internal Server Error", R"({"access_token":"at"})"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP/1.1 500 Internal Server Error"},
      {"not JSON",
       {200, "HTTP/1.1 200 OK", "<html>"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP/1.1 200 OK"},
      {"token of the wrong type",
       {200, "", R"({"access_token":7})"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
      {"ID token with an address",
       {200, "",
        with_id_token(R"({"sub":"1","email":"Bob@Example.test","preferred_username":"bob@x.test"})")},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200",
       "Bob@Example.test"},
      {"ID token with a user name that is an address",
       {200, "", with_id_token(R"({"sub":"1","email":null,"preferred_username":"bob@example.test"})")},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200",
       "bob@example.test"},
      {"ID token with a user name that is no address",
       {200, "", with_id_token(R"({"sub":"1","preferred_username":"bob"})")},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
      {"ID token that is no JSON Web Token",
       {200, "", R"({"access_token":"at","id_token":"opaque"})"},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
      {"ID token whose claims are padded Base64",
       {200, "", R"({"access_token":"at","id_token":"e30.eyJlbWFpbCI6ImJvYkBleGFtcGxlLnRlc3QifQ==.c2ln"})"},
       "at",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "HTTP status 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = read_grant(c.answer, now);
    EXPECT_EQ(grant.has_value(), c.token.has_value());
    if (grant) {
      EXPECT_EQ(grant->access_token, c.token);
      EXPECT_EQ(grant->expiry, c.expiry);
      EXPECT_EQ(grant->refresh_token, c.refresh_token);
      EXPECT_EQ(grant->scopes, c.scopes);
      EXPECT_EQ(grant->mailbox, c.mailbox);
    }
    EXPECT_EQ(provider_text(c.answer), c.provider_text);
  }
}

TEST(BrowserCommands, BrowserVariableEntriesComeFirst) {
  const std::string url = "https://id.example.test/auth?a=1";
  // The platform's opener program comes last; Windows has none (the shell opens the URL).
  const std::vector<std::vector<std::string>> opener = {
#if defined(__APPLE__)
    {"open", url}
#elif !defined(_WIN32)
    {"xdg-open", url}
#endif
  };
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::vector<std::string>> commands;  // before the opener
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"firefox", {{"firefox", url}}},
      {"chromium --new-window %s:: w3m", {{"chromium", "--new-window", url}, {"w3m", url}}},
      {"sh -c 'x%s'", {{"sh", "-c", "'x" + url + "'"}}},
  };
  for (const auto& c : cases) {
    auto expected = c.commands;
    expected.insert(expected.end(), opener.begin(), opener.end());
    EXPECT_EQ(browser_commands(c.variable, url), expected) << c.variable.value_or("(unset)");
  }
}

}  // namespace
