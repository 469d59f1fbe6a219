// Plays the user's browser for an authorization URL with a real headless browser: Debian's
// chromium, driven by playwright-core. Started by `harness.py authorize --browser`:
//
//   node browser_driver.mjs '{"url", "user_code", "user", "deny", "state_override",
//                             "print_redirect", "issuer", "ca_file"}'
//
// Without a user code, the URL is the authorization URL or the start page of the program's
// loopback listener, which the browser follows to the authorization URL. Logs in, gives or refuses
// consent, and lets the browser deliver the final redirect to the loopback listener. Exit status 0
// when the listener answered the redirect. With "print_redirect", the browser stops before the
// redirect, as one on another machine fails to reach the listener, and its address is printed
// alone on standard output (as a person copies it from the address bar); exit status 0 when the
// browser got that far.
//
// With a user code, the URL is the verification page of a sign-in on another device (RFC 8628):
// enters the code, confirms it, logs in and gives or refuses consent. Exit status 0 when the
// server's last page says that the sign-in succeeded (with "deny": that it was interrupted).
import crypto from 'node:crypto';
import fs from 'node:fs';

import { chromium } from 'playwright-core';

const PASSWORD = 'any password';
const LAUNCH_TIMEOUT_MS = 30000;
const STEP_TIMEOUT_MS = 10000;
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// What oidc-provider's last page of a device sign-in says.
const DEVICE_GRANTED = 'Sign-in Success';
const DEVICE_REFUSED = 'The Sign-in request was interrupted';

const request = JSON.parse(process.argv[2]);
const forDevice = request.user_code !== null;
const opened = new URL(request.url);
const atIssuer = request.url.startsWith(`${request.issuer}/`);
if (!atIssuer && (forDevice || opened.protocol !== 'http:')) {
  console.error(`${request.url} is neither at the test issuer ${request.issuer} nor a start page`);
  process.exit(2);
}
// Chromium trusts the test CA only through the hash of its public key, and only when the server
// sends the whole chain.
const ca = new crypto.X509Certificate(fs.readFileSync(request.ca_file));
const spkiHash = crypto.createHash('sha256')
  .update(ca.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

// The login form and the consent page, as the user fills them in.
async function signIn(page) {
  await page.fill('input[name=login]', request.user);
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('input[name=prompt][value=consent]', { state: 'attached' });
  await page.click(request.deny ? 'a[href$="/abort"]' : 'button[type=submit]');
}

async function openPage(page) {
  const first = await page.goto(request.url);
  if (!first.ok()) throw new Error(`${request.url}: HTTP ${first.status()}: ${await first.text()}`);
}

async function signInForDevice(page) {
  await openPage(page);
  await page.fill('input[name=user_code]', request.user_code);
  await page.click('button[form="op.deviceInputForm"]');
  await page.click('button[autofocus][form="op.deviceConfirmForm"]');
  await signIn(page);
  await page.getByText(request.deny ? DEVICE_REFUSED : DEVICE_GRANTED).waitFor();
  console.log(`device sign-in ${request.deny ? 'refused' : 'granted'}`);
}

async function authorizeWithRedirect(page) {
  // A start page is served by the loopback listener itself.
  const listener = atIssuer ? new URL(opened.searchParams.get('redirect_uri') ?? '').origin
    : opened.origin;
  // The listener's answer to the redirect, not its start page's.
  const isRedirect = (url) => new URL(url).origin === listener && url !== request.url;
  // The listener's HTTP status for the redirect; with "print_redirect", the redirect's address.
  let stopAtRedirect = null;
  const outcome = new Promise((resolve, reject) => {
    if (request.print_redirect) {
      stopAtRedirect = resolve;
      return;
    }
    page.on('response', (response) => {
      if (isRedirect(response.url())) resolve(response.status());
    });
    page.on('requestfailed', (failed) => {
      if (isRedirect(failed.url())) {
        reject(new Error(`redirect ${failed.url()} not delivered: ${failed.failure()?.errorText}`));
      }
    });
  });
  outcome.catch(() => {}); // awaited below; a failure before then must not end the process
  if (request.state_override !== null || stopAtRedirect) {
    // Playwright's routes never see a request that follows a redirect, which the one to the
    // listener always is; the browser's own request interception does.
    const cdp = await page.context().newCDPSession(page);
    cdp.on('Fetch.requestPaused', ({ requestId, request: paused }) => {
      const target = new URL(paused.url);
      if (request.state_override !== null && target.searchParams.has('state')) {
        target.searchParams.set('state', request.state_override);
      }
      if (stopAtRedirect && isRedirect(paused.url)) {
        stopAtRedirect(target.href);
        cdp.send('Fetch.failRequest', { requestId, errorReason: 'ConnectionRefused' }).catch(() => {});
        return;
      }
      // A request paused as the browser closes (the page's icon after the redirect) can no
      // longer be continued; that is no failure of the flow.
      cdp.send('Fetch.continueRequest', { requestId, url: target.href }).catch(() => {});
    });
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: `${listener}/*` }] });
  }

  await openPage(page);
  await signIn(page);
  const result = await outcome;
  console.log(request.print_redirect ? result : `delivered to ${listener} (HTTP ${result})`);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [...FLAGS, `--ignore-certificate-errors-spki-list=${spkiHash}`],
  timeout: LAUNCH_TIMEOUT_MS,
});
let status = 1;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await (forDevice ? signInForDevice(page) : authorizeWithRedirect(page));
  status = 0;
} catch (error) {
  console.error(`browser driver: ${error.message}`);
} finally {
  await browser.close();
}
process.exit(status);
