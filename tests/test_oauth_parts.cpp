// The pure parts of the OAuth client: encodings, the requests to the loopback listener, the token
// endpoint's answer, the plain words for the provider's refusals, the browser commands, and the
// device endpoint and its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/oauth/device.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/redirect.hpp"
#include "vaneproxy/oauth/sign_in_errors.hpp"
#include "vaneproxy/oauth/token_answer.hpp"

namespace {

using namespace vaneproxy::oauth;
using namespace std::chrono_literals;

// Each row is read in both directions, so url_encode and query_decode must agree on it. A blank
// becomes "%20" and a plus "%2B", because query_decode would turn a bare "+" into a blank. The
// last row gives its length of 4 because it holds a zero byte, at which a string built from the
// literal alone would end.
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

// These are forms that url_encode does not write but the decoder must still take: "+" for a blank
// and hex digits in lower case. A "%" without two hex digits after it is no error and stays as it
// stands: in "%zz%4" the first has wrong digits and the second only one, so the text comes back
// whole.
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

// The query is split at "&" and "=" before its parts are decoded, so an encoded separator could
// not split a value. In "&&flag&empty=&=nokey" the empty pieces give no entry, "flag" without "="
// gets an empty value just as "empty=" does, and "=nokey" is kept under the empty name.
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

// Pairs must come out in the order given, with names encoded as well as values: "x&y" would
// otherwise read as two fields of the body.
TEST(OAuthEncoding, FormBodyAndPkce) {
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"scope", "a b"}, {"x&y", "1=2"}}),
            "grant_type=refresh_token&scope=a%20b&x%26y=1%3D2");
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The bytes FB FF are the bits 111110 111111 1111, filled up with two zero bits to 62, 63 and
  // 60, that is "-", "_" and "8". Standard Base64 would write "+/8=", whose characters have
  // meanings of their own in a URL or a form.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  // The input holds an "&" beside the other special characters to check that each is escaped just
  // once. Replacing "&" after "<" would turn the new "&lt;" into "&amp;lt;".
  EXPECT_EQ(html_escape("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

// Absent bytes mean refused text, which differs from the empty string that "" decodes to. The
// standard alphabet, padding and blanks are all refused. "eyJhI" fails by its length: four
// characters make three bytes, and the fifth carries only six bits, too few for another byte.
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

// A bare "GET /" gives an empty Query and not an absent one, so a redirect without parameters can
// be told from a request that is no redirect at all. A request line without the HTTP version is
// refused even when its path would fit.
TEST(RedirectRequest, OnlyGetOfTheRootPathIsTheRedirect) {
  struct Case {
    std::string head;
    std::optional<Query> query;
    // Defaults to false so that only the rows for the start page name it. There the path is
    // compared whole once its query is set aside: "/start?state=s" matches, "/starts" does not.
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
  // Both functions see every head, which also checks that no request counts as the redirect and as
  // the start page at once.
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_query(c.head), c.query) << c.head;
    EXPECT_EQ(asks_for_start_page(c.head), c.start_page) << c.head;
  }
}

// The title and text are passed in plain and http_response escapes them itself; a caller that
// escaped them first would show the entities to the user.
TEST(RedirectRequest, ResponseCarriesTheEscapedPage) {
  const std::string response = http_response({404, "Not Found", "Not <found>", "a & b"});
  // The first blank line ends the head, and the 4 skips its "\r\n\r\n". What remains is what
  // Content-Length must count: the bytes of the finished page after escaping, since "&lt;" is
  // longer than the "<" it stands for. A count that is too small would make the browser cut the
  // page.
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("<h1>Not &lt;found&gt;</h1><p>a &amp; b</p>"), std::string::npos) << body;
}

// The body of a token answer whose ID token carries `claims`.
std::string with_id_token(const std::string& claims) {
  // An ID token is three parts joined by dots: header, claims and signature. The first two are
  // encoded here and the third is a fixed text. The result can go into the JSON without escaping
  // because the base64url alphabet has neither quotes nor backslashes.
  return R"({"access_token":"at","id_token":")" + base64url(R"({"alg":"RS256"})") + "." + base64url(claims) +
         R"(.c2ln"})";
}

TEST(TokenAnswer, GrantsAndProviderTexts) {
  // Taken once and handed to read_grant, so the expiry can be compared exactly: a lifetime of 3599
  // must give now + 3599s. A clock read inside the function would make the rows differ by the time
  // that passed.
  const auto now = Clock::now();
  struct Case {
    const char* name;
    HttpAnswer answer;
    // Absent where read_grant must give no grant. A status of 200 is not enough for one, as the
    // rows without JSON or with a number as token show, and a token in an answer with status 500
    // does not count either.
    std::optional<std::string> token;
    // The lifetime may be a number or digits in a text. One that can't be read, such as "soon",
    // costs only the expiry: the token is still granted.
    std::optional<Clock::time_point> expiry;
    std::optional<std::string> refresh_token;
    // Absent when the answer names no scope, which differs from an empty list. "a  b" with two
    // blanks must give two scopes with no empty one between them.
    std::optional<std::vector<std::string>> scopes;
    // The rows fix the order of choice: a description that is not empty, then the error code, then
    // the status line, and last "HTTP status" with the number when the status line is empty too.
    // So there is a text to show whatever the answer holds.
    std::string provider_text;
    // The "email" claim comes before "preferred_username", which counts only when "email" gives
    // nothing and the name is an address: "bob" is not taken. An ID token that can't be read
    // leaves the mailbox absent and does not cost the grant. It stands last with a default so that
    // rows without an ID token can omit it.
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
    // The check above does not stop the test, so this guard keeps a missing grant from being
    // dereferenced and lets the remaining rows run.
    if (grant) {
      EXPECT_EQ(grant->access_token, c.token);
      EXPECT_EQ(grant->expiry, c.expiry);
      EXPECT_EQ(grant->refresh_token, c.refresh_token);
      EXPECT_EQ(grant->scopes, c.scopes);
      EXPECT_EQ(grant->mailbox, c.mailbox);
    }
    // Checked for successful answers too, since the text must not depend on whether read_grant
    // found a grant.
    EXPECT_EQ(provider_text(c.answer), c.provider_text);
  }
}

// A refusal is recognized by its whole code, wherever that stands in the provider's text. The
// known AADSTS50020 must be found inside parentheses, yet not in AADSTS500201, which merely begins
// with it, nor in XAADSTS50020.
TEST(SignInErrors, KnownRefusalsGetTheirSentence) {
  const auto ms = vaneproxy::MS_MODE;
  const auto google = vaneproxy::DEFAULT_MODE;
  struct Case {
    std::string text;
    int mode;
    // Decides between two sentences for Google's expired or revoked grants. Six to eight days,
    // both ends included, point to the limit of seven days: 144 and 192 hours do, 143 and 193 do
    // not. Outside that range, or with no age known, the sentence speaks of six months without
    // use. An age alone explains nothing, as the last row with an empty text shows.
    std::optional<std::chrono::hours> age;
    std::optional<std::string> says;  // a phrase of the sentence; absent: no sentence
  } cases[] = {
      {"Authorization failed: invalid_request (AADSTS50020: User account 'a@b.test' from identity provider "
       "'live.com' does not exist in tenant 'Contoso')",
       ms, std::nullopt, "not in the organization's directory"},
      {"AADSTS65001: The user or administrator has not consented to use the application", ms, std::nullopt,
       "ask an administrator to grant consent"},
      {"AADSTS700016: Application with identifier 'x' was not found in the directory 'y'.", ms, std::nullopt,
       "did not find the app's client ID"},
      {"AADSTS700082: The refresh token has expired due to inactivity.", ms, std::nullopt,
       "unused for 90 days"},
      {"AADSTS70043: The refresh token has expired or is invalid due to sign-in frequency checks by "
       "conditional access.",
       ms, std::nullopt, "Conditional Access sign-in frequency"},
      {"AADSTS50173: The provided grant has expired due to it being revoked", ms, std::nullopt,
       "password was changed or reset"},
      {"AADSTS50076: Due to a configuration change made by your administrator, you must use multi-factor "
       "authentication",
       ms, std::nullopt, "complete the extra verification"},
      {"AADSTS7000215: Invalid client secret provided.", ms, std::nullopt, "not its Secret ID"},
      {"AADSTS7000222: The provided client secret keys for app 'x' are expired.", ms, std::nullopt,
       "client secret of the app registration has expired"},
      // Microsoft's number is more specific than the redirect's error code, and counts in either mode.
      {"Authorization refused: access_denied (AADSTS65001: consent required)", google, std::nullopt,
       "ask an administrator"},
      {"Authorization refused: access_denied", ms, std::nullopt, "refused on the provider's consent page"},
      {"access_denied", google, std::nullopt, "refused on the provider's consent page"},
      {"Token has been expired or revoked.", google, 7 * 24h, "in Testing after seven days"},
      {"invalid_grant", google, 6 * 24h, "in Testing after seven days"},
      {"invalid_grant", google, 8 * 24h, "in Testing after seven days"},
      {"invalid_grant", google, 6 * 24h - 1h, "unused for six months"},
      {"invalid_grant", google, 8 * 24h + 1h, "unused for six months"},
      {"Token has been expired or revoked.", google, std::nullopt, "unused for six months"},
      // Texts it must not claim: Google's words in the Microsoft mode, unknown or longer numbers, codes
      // inside other words, lower case, nothing.
      {"invalid_grant", ms, 7 * 24h, std::nullopt},
      {"AADSTS9002313: Invalid request. Request is malformed or invalid.", ms, std::nullopt, std::nullopt},
      {"AADSTS500201: something else", ms, std::nullopt, std::nullopt},
      {"AADSTS7000215x", ms, std::nullopt, std::nullopt},
      {"XAADSTS50020: prefixed", ms, std::nullopt, std::nullopt},
      {"aadsts50020: lower case", ms, std::nullopt, std::nullopt},
      {"Authorization failed: no_access_denied", google, std::nullopt, std::nullopt},
      {"HTTP/1.1 500 Internal Server Error", google, std::nullopt, std::nullopt},
      {"", ms, std::nullopt, std::nullopt},
      {"", google, 7 * 24h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sentence = explain_sign_in_error(c.text, c.mode, c.age);
    EXPECT_EQ(sentence.has_value(), c.says.has_value()) << sentence.value_or("");
    if (sentence && c.says) {
      // Looks for the phrase only, so the rest of a sentence can be reworded without touching the
      // table.
      EXPECT_NE(sentence->find(*c.says), std::string::npos) << *sentence;
    }
  }
}

// The URL takes the place of "%s" within a word, or is added as the last argument when an entry
// has no "%s". Blanks around an entry are dropped, as before w3m. Single quotes are ordinary
// characters here: 'x%s' keeps them around the URL and is not unwrapped as a shell would do.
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
    // Absent stands for an unset variable and "" for one set to nothing. Both must leave just the
    // platform's opener.
    std::optional<std::string> variable;
    std::vector<std::vector<std::string>> commands;  // before the opener
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"firefox", {{"firefox", url}}},
      // Entries as PATH separates them there; an empty one is skipped.
#ifdef _WIN32
      {"chromium --new-window %s;; w3m", {{"chromium", "--new-window", url}, {"w3m", url}}},
#else
      {"chromium --new-window %s:: w3m", {{"chromium", "--new-window", url}, {"w3m", url}}},
#endif
      {"sh -c 'x%s'", {{"sh", "-c", "'x" + url + "'"}}},
#ifdef _WIN32
      // Drive letters keep their colons; quotes hold a path with blanks together.
      {"\"C:\\Program Files\\Firefox\\firefox.exe\" -new-window %s;D:\\w3m.exe",
       {{"C:\\Program Files\\Firefox\\firefox.exe", "-new-window", url}, {"D:\\w3m.exe", url}}},
#endif
  };
  for (const auto& c : cases) {
    // Every row ends with the same opener, so it is added here instead of in the table. On Windows
    // the list is empty and the row stays as written.
    auto expected = c.commands;
    expected.insert(expected.end(), opener.begin(), opener.end());
    EXPECT_EQ(browser_commands(c.variable, url), expected) << c.variable.value_or("(unset)");
  }
}

// A named endpoint wins. Without one, an auth_uri that ends in Microsoft's path has its last part
// "authorize" replaced by "devicecode", and what stands before it, such as "common", is kept. A
// value of the wrong type counts as absent and must not throw, so the row with the number 1 still
// gets the derived address.
TEST(DeviceEndpoint, NamedOrBesideMicrosoftsAuthorizationEndpoint) {
  const std::string microsoft = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  const std::string google = "https://accounts.google.com/o/oauth2/auth";
  struct Case {
    const char* name;
    // nlohmann::json makes an object of a brace list when each element is a pair that starts with
    // a text. Hence the doubled braces: the outer pair is the object, the inner one its single
    // member.
    nlohmann::json config;
    std::optional<std::string> uri;
  } cases[] = {
      {"named",
       {{"installed",
         {{"device_authorization_uri", "https://id.example.test/device"}, {"auth_uri", microsoft}}}},
       "https://id.example.test/device"},
      {"Microsoft",
       {{"installed", {{"auth_uri", microsoft}}}},
       "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode"},
      {"Microsoft, named one not a text",
       {{"installed", {{"device_authorization_uri", 1}, {"auth_uri", microsoft}}}},
       "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode"},
      {"another provider", {{"installed", {{"auth_uri", google}}}}, std::nullopt},
      {"Microsoft's path not at the end",
       {{"installed", {{"auth_uri", microsoft + "?tenant=x"}}}},
       std::nullopt},
      {"no installed object", {{"web", {{"auth_uri", microsoft}}}}, std::nullopt},
      {"installed not an object", {{"installed", microsoft}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_authorization_uri(c.config), c.uri) << c.name;
}

// The device code, the user code and the address to visit are required as texts, and an empty
// address is refused. The times are not: an unusable lifetime is left absent and an unusable
// interval becomes DEFAULT_POLL_INTERVAL, be it negative, zero, a fraction or words. A huge
// lifetime is held to 365 days; a 64-bit count of nanoseconds could not hold 99999999999999
// seconds.
TEST(DeviceEndpoint, AnswerIsReadOrRefused) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::optional<DeviceCode> code;
  } cases[] = {
      {"RFC 8628",
       {200, "",
        R"({"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://id/device",)"
        R"("verification_uri_complete":"https://id/device?user_code=WDJB-MJHT","expires_in":1800,"interval":2})"},
       DeviceCode{"dc", "WDJB-MJHT", "https://id/device", 1800s, 2s}},
      {"Google's verification_url, a lifetime as text, no interval",
       {200, "",
        R"({"device_code":"dc","user_code":"ABC-DEF","verification_url":"https://g/device","expires_in":"1800"})"},
       DeviceCode{"dc", "ABC-DEF", "https://g/device", 1800s, DEFAULT_POLL_INTERVAL}},
      {"verification_uri before verification_url",
       {200, "",
        R"({"device_code":"dc","user_code":"u","verification_uri":"https://a","verification_url":"https://b"})"},
       DeviceCode{"dc", "u", "https://a", std::nullopt, DEFAULT_POLL_INTERVAL}},
      {"no positive whole seconds",
       {200, "",
        R"({"device_code":"dc","user_code":"u","verification_uri":"https://a","expires_in":-5,"interval":0})"},
       DeviceCode{"dc", "u", "https://a", std::nullopt, DEFAULT_POLL_INTERVAL}},
      {"seconds of other types",
       {200, "",
        R"({"device_code":"dc","user_code":"u","verification_uri":"https://a","expires_in":"9 min","interval":1.5})"},
       DeviceCode{"dc", "u", "https://a", std::nullopt, DEFAULT_POLL_INTERVAL}},
      {"a lifetime beyond a year",
       {200, "",
        R"({"device_code":"dc","user_code":"u","verification_uri":"https://a","expires_in":99999999999999})"},
       DeviceCode{"dc", "u", "https://a", std::chrono::days(365), DEFAULT_POLL_INTERVAL}},
      {"no device code", {200, "", R"({"user_code":"u","verification_uri":"https://a"})"}, std::nullopt},
      {"user code not a text",
       {200, "", R"({"device_code":"dc","user_code":7,"verification_uri":"https://a"})"},
       std::nullopt},
      {"empty verification address",
       {200, "", R"({"device_code":"dc","user_code":"u","verification_uri":""})"},
       std::nullopt},
      {"error status",
       {400, "HTTP/1.1 400 Bad Request",
        R"({"device_code":"dc","user_code":"u","verification_uri":"https://a"})"},
       std::nullopt},
      {"not JSON", {200, "", "device_code=dc&user_code=u"}, std::nullopt},
  };
  // Turns a code into a tuple, which brings its own comparison, and keeps a refused answer as an
  // absent one so that both sides compare directly. A field added to DeviceCode must be added here
  // too, or a wrong value in it would go unnoticed.
  auto fields = [](const std::optional<DeviceCode>& code) {
    return code ? std::optional(std::tuple(code->device_code, code->user_code, code->verification_uri,
                                           code->expires_in, code->interval))
                : std::nullopt;
  };
  for (const auto& c : cases) EXPECT_EQ(fields(read_device_code(c.answer)), fields(c.code)) << c.name;
}

}  // namespace
