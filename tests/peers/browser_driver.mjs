// Plays the user's browser for an authorization URL with a real headless browser: Debian's
// chromium, driven by playwright-core. Started by `harness.py authorize --browser`:
//
//   node browser_driver.mjs '{"url", "user", "deny", "state_override", "issuer", "ca_file"}'
//
// The URL is the authorization URL or the start page of the program's loopback listener, which
// the browser follows to the authorization URL. Logs in, gives or refuses consent, and lets the
// browser deliver the final redirect to the loopback listener. Exit status 0 when the listener
// answered the redirect.
import crypto from 'node:crypto';
import fs from 'node:fs';

import { chromium } from 'playwright-core';

const PASSWORD = 'any password';
const LAUNCH_TIMEOUT_MS = 30000;
const STEP_TIMEOUT_MS = 10000;
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const request = JSON.parse(process.argv[2]);
const opened = new URL(request.url);
const atIssuer = request.url.startsWith(`${request.issuer}/`);
if (!atIssuer && opened.protocol !== 'http:') {
  console.error(`${request.url} is neither at the test issuer ${request.issuer} nor a start page`);
  process.exit(2);
}
// A start page is served by the loopback listener itself.
const listener = atIssuer ? new URL(opened.searchParams.get('redirect_uri') ?? '').origin : opened.origin;
// The listener's answer to the redirect, not its start page's.
const isRedirect = (url) => new URL(url).origin === listener && url !== request.url;

// Chromium trusts the test CA only through the hash of its public key, and only when the server
// sends the whole chain.
const ca = new crypto.X509Certificate(fs.readFileSync(request.ca_file));
const spkiHash = crypto.createHash('sha256')
  .update(ca.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [...FLAGS, `--ignore-certificate-errors-spki-list=${spkiHash}`],
  timeout: LAUNCH_TIMEOUT_MS,
});
let status = 1;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const delivered = new Promise((resolve, reject) => {
    page.on('response', (response) => {
      if (isRedirect(response.url())) resolve(response.status());
    });
    page.on('requestfailed', (failed) => {
      if (isRedirect(failed.url())) {
        reject(new Error(`redirect ${failed.url()} not delivered: ${failed.failure()?.errorText}`));
      }
    });
  });
  delivered.catch(() => {}); // awaited below; a failure before then must not end the process
  if (request.state_override !== null) {
    // Playwright's routes never see a request that follows a redirect, which the one to the
    // listener always is; the browser's own request interception does.
    const cdp = await page.context().newCDPSession(page);
    cdp.on('Fetch.requestPaused', ({ requestId, request: paused }) => {
      const target = new URL(paused.url);
      if (target.searchParams.has('state')) {
        target.searchParams.set('state', request.state_override);
      }
      // A request paused as the browser closes (the page's icon after the redirect) can no
      // longer be continued; that is no failure of the flow.
      cdp.send('Fetch.continueRequest', { requestId, url: target.href }).catch(() => {});
    });
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: `${listener}/*` }] });
  }

  const first = await page.goto(request.url);
  if (!first.ok()) throw new Error(`${request.url}: HTTP ${first.status()}: ${await first.text()}`);
  await page.fill('input[name=login]', request.user);
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('input[name=prompt][value=consent]', { state: 'attached' });
  await page.click(request.deny ? 'a[href$="/abort"]' : 'button[type=submit]');
  const httpStatus = await delivered;
  console.log(`delivered to ${listener} (HTTP ${httpStatus})`);
  status = 0;
} catch (error) {
  console.error(`browser driver: ${error.message}`);
} finally {
  await browser.close();
}
process.exit(status);
