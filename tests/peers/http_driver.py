"""Plays the user's browser for an authorization URL, over plain HTTP with a cookie jar.

It follows the OAuth server's redirects, fills in the login form and gives (or refuses) consent,
then delivers the final redirect to the program's loopback listener with a GET, as a browser would.
For a sign-in on another device it enters the user code at the verification page and confirms it
before the login, and ends at the server's last page.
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
REDIRECT_CODES = (301, 302, 303, 307, 308)
# oidc-provider's forms of the device sign-in: the user code, then its confirmation.
CODE_INPUT_FORM = "op.deviceInputForm"
CODE_CONFIRM_FORM = "op.deviceConfirmForm"
# What the server's last page of a device sign-in says.
DEVICE_GRANTED = "Sign-in Success"
DEVICE_REFUSED = "The Sign-in request was interrupted"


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
            self.forms.append({"id": attrs.get("id"), "action": attrs.get("action", ""),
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
        if error.code not in REDIRECT_CODES:
            raise DriverError(f"start page {url}: HTTP {error.code}") from None
        return urllib.parse.urljoin(url, error.headers["Location"])
    except urllib.error.URLError as error:
        raise DriverError(f"start page {url} not reached: {error.reason}") from None


def default_user(url, fallback):
    hint = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("login_hint")
    return hint[0] if hint else fallback


def _opener(ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    return urllib.request.build_opener(
        urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context),
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()), _NoRedirect())


def _fetch(opener, url, data, pages_on_error=False):
    """One request: (the redirect's absolute target, None) or (None, the page).

    With pages_on_error, the page of an error status counts as a page too.
    """
    try:
        with opener.open(url, data=data, timeout=TIMEOUT) as response:
            return None, response.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        if error.code in REDIRECT_CODES:
            return urllib.parse.urljoin(url, error.headers["Location"]), None
        page = error.read().decode("utf-8", "replace")
        if pages_on_error:
            return None, page
        raise DriverError(f"{url}: HTTP {error.code}: {page}") from None


def _check_issuer(url, issuer):
    if not url.startswith(issuer + "/"):
        raise DriverError(f"{url!r} is not at the test issuer {issuer}")


def authorize(url, ca_file, issuer, user, deny=False, state_override=None):
    """Runs login and consent for `url` and delivers the final redirect.

    Returns the URL that was delivered to the loopback listener and the listener's HTTP status.
    """
    _check_issuer(url, issuer)
    opener = _opener(ca_file)
    data = None
    for _ in range(MAX_STEPS):
        location, page = _fetch(opener, url, data)
        if location is None:
            url, data = next_step(url, page, user, deny)
            continue
        url, data = location, None
        if url.startswith(issuer + "/"):
            continue
        if not is_loopback_redirect(url):
            raise DriverError(f"redirect to {url!r}, which is not a loopback listener")
        if state_override is not None:
            url = replace_state(url, state_override)
        return url, deliver(url)
    raise DriverError("no redirect to the loopback listener after %d steps" % MAX_STEPS)


def authorize_device(url, user_code, ca_file, issuer, user, deny=False):
    """Signs in for another device at its verification page `url`: enters `user_code`, confirms
    it, logs in and gives (or refuses) consent.

    Returns whether the server's last page says the sign-in succeeded; a refusal ends at the code
    page again, which says that the sign-in was interrupted.
    """
    _check_issuer(url, issuer)
    opener = _opener(ca_file)
    data = None
    code_entered = False
    for _ in range(MAX_STEPS):
        location, page = _fetch(opener, url, data, pages_on_error=True)
        if location is not None:
            _check_issuer(location, issuer)
            url, data = location, None
            continue
        parser = _PageParser()
        parser.feed(page)
        form_ids = [f["id"] for f in parser.forms]
        if DEVICE_GRANTED in page and not form_ids:
            return True
        if CODE_INPUT_FORM in form_ids:
            if code_entered:
                if DEVICE_REFUSED in page:
                    return False
                raise DriverError(f"{url}: user code {user_code!r} not taken:\n{page}")
            form = parser.forms[form_ids.index(CODE_INPUT_FORM)]
            url = urllib.parse.urljoin(url, form["action"])
            data = urllib.parse.urlencode({**form["fields"], "user_code": user_code}).encode()
            code_entered = True
            continue
        if CODE_CONFIRM_FORM in form_ids:
            form = parser.forms[form_ids.index(CODE_CONFIRM_FORM)]
            url = urllib.parse.urljoin(url, form["action"])
            data = urllib.parse.urlencode(form["fields"]).encode()
            continue
        url, data = next_step(url, page, user, deny)
    raise DriverError("device sign-in not ended after %d steps" % MAX_STEPS)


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
