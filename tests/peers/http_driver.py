"""Plays the user's browser for an authorization URL, over plain HTTP with a cookie jar.

It follows the OAuth server's redirects, fills in the login form and gives (or refuses) consent,
then delivers the final redirect to the program's loopback listener with a GET, as a browser would.
"""

import http.cookiejar
import ssl
import urllib.error
import urllib.parse
import urllib.request
from html.parser import HTMLParser

LOOPBACK_HOSTS = ("localhost", "127.0.0.1", "::1")
PASSWORD = "any password"
MAX_STEPS = 20
TIMEOUT = 10


class DriverError(Exception):
    pass


class _PageParser(HTMLParser):
    """Collects the forms (action and fields) and the links of one page."""

    def __init__(self):
        super().__init__()
        self.forms = []
        self.links = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.forms.append({"action": attrs.get("action", ""),
                               "method": attrs.get("method", "get").lower(), "fields": {}})
        elif tag == "input" and self.forms and attrs.get("name"):
            self.forms[-1]["fields"][attrs["name"]] = attrs.get("value") or ""
        elif tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # Every redirect is looked at: the last one leaves the OAuth server for the loopback listener.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def is_loopback_redirect(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and parts.hostname in LOOPBACK_HOSTS


def replace_state(url, state):
    parts = urllib.parse.urlsplit(url)
    query = [(k, state if k == "state" else v)
             for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def follow_start_page(url):
    """The authorization URL that a start page at a loopback listener redirects to; any other URL
    is the authorization URL itself."""
    if not is_loopback_redirect(url):
        return url
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())
    try:
        with opener.open(url, timeout=TIMEOUT) as response:
            raise DriverError(f"start page {url} answered HTTP {response.status}, not a redirect")
    except urllib.error.HTTPError as error:
        if error.code not in (301, 302, 303, 307, 308):
            raise DriverError(f"start page {url}: HTTP {error.code}") from None
        return urllib.parse.urljoin(url, error.headers["Location"])
    except urllib.error.URLError as error:
        raise DriverError(f"start page {url} not reached: {error.reason}") from None


def default_user(url, fallback):
    hint = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("login_hint")
    return hint[0] if hint else fallback


def authorize(url, ca_file, issuer, user, deny=False, state_override=None):
    """Runs login and consent for `url` and delivers the final redirect.

    Returns the URL that was delivered to the loopback listener and the listener's HTTP status.
    """
    if not url.startswith(issuer + "/"):
        raise DriverError(f"authorization URL {url!r} is not at the test issuer {issuer}")
    context = ssl.create_default_context(cafile=ca_file)
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context),
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()), _NoRedirect())
    data = None
    for _ in range(MAX_STEPS):
        try:
            with opener.open(url, data=data, timeout=TIMEOUT) as response:
                page = response.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as error:
            if error.code not in (301, 302, 303, 307, 308):
                raise DriverError(f"{url}: HTTP {error.code}: "
                                  f"{error.read().decode('utf-8', 'replace')}") from None
            url, data = urllib.parse.urljoin(url, error.headers["Location"]), None
            if url.startswith(issuer + "/"):
                continue
            if not is_loopback_redirect(url):
                raise DriverError(f"redirect to {url!r}, which is not a loopback listener")
            if state_override is not None:
                url = replace_state(url, state_override)
            return url, deliver(url)
        url, data = next_step(url, page, user, deny)
    raise DriverError("no redirect to the loopback listener after %d steps" % MAX_STEPS)


def next_step(url, page, user, deny):
    parser = _PageParser()
    parser.feed(page)
    forms = [f for f in parser.forms if f["method"] == "post"]
    if not forms:
        raise DriverError(f"{url}: page without a form:\n{page}")
    fields = dict(forms[0]["fields"])
    if fields.get("prompt") == "consent" and deny:
        abort = [link for link in parser.links if link.endswith("/abort")]
        if not abort:
            raise DriverError(f"{url}: consent page without a cancel link")
        return urllib.parse.urljoin(url, abort[0]), None
    if "login" in fields:
        fields.update(login=user, password=PASSWORD)
    return (urllib.parse.urljoin(url, forms[0]["action"]),
            urllib.parse.urlencode(fields).encode())


def deliver(url):
    """GETs the redirect at the loopback listener; any HTTP answer counts as delivered."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())
    try:
        with opener.open(url, timeout=TIMEOUT) as response:
            response.read()
            return response.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError as error:
        raise DriverError(f"redirect not delivered to {url.partition('?')[0]}: {error}") from None
