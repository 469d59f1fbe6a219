// The provider's OAuth 2.0 authorization server for the end-to-end tests: oidc-provider over HTTPS
// on 127.0.0.1, all state in memory. Started by harness.py, which writes the key, the certificate
// chain and the client registrations into the state folder first.
//
//   node oauth_server.mjs STATE_DIR TOKEN_TTL_SECONDS DEVICE_CODE_TTL_SECONDS
//
// Once it listens it writes one JSON line {"port": P} to the file descriptor named by the
// environment variable READY_FD and closes it; the library's notices and the event log go to
// standard output and standard error.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import Provider, { errors } from 'oidc-provider';

const READY_FD = Number.parseInt(process.env.READY_FD, 10);
const [stateDir, ttlText, deviceTtlText] = process.argv.slice(2);
const tokenTtl = Number.parseInt(ttlText, 10);
const deviceCodeTtl = Number.parseInt(deviceTtlText, 10);
if (!stateDir || !(tokenTtl > 0) || !(deviceCodeTtl > 0)) {
  console.error('usage: node oauth_server.mjs STATE_DIR TOKEN_TTL_SECONDS DEVICE_CODE_TTL_SECONDS');
  process.exit(2);
}

const read = (name) => fs.readFileSync(path.join(stateDir, name));
const registration = JSON.parse(read('oauth_clients.json'));
const MAIL_SCOPE = registration.scope;
const IDENTITY_SCOPES = ['openid', 'email', 'profile'];
const DEVICE_POLL_INTERVAL_SECONDS = 1;

const server = https.createServer({ key: read('server.key'), cert: read('server_chain.pem') });

// The issuer names the port, so the provider is built once the port is known.
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [
      {
        // The proxy: an installed application that holds a secret and sends it in the POST body.
        client_id: registration.proxy.client_id,
        client_secret: registration.proxy.client_secret,
        application_type: 'native',
        token_endpoint_auth_method: 'client_secret_post',
        grant_types: ['authorization_code', 'refresh_token',
          'urn:ietf:params:oauth:grant-type:device_code'],
        response_types: ['code'],
        // A native client may use any port on these hosts (RFC 8252), but the path must match.
        redirect_uris: ['http://localhost/', 'http://127.0.0.1/'],
      },
      {
        // The mail servers: they only introspect tokens.
        client_id: registration.introspector.client_id,
        client_secret: registration.introspector.client_secret,
        token_endpoint_auth_method: 'client_secret_basic',
        grant_types: [],
        response_types: [],
        redirect_uris: [],
      },
    ],
    cookies: { keys: [registration.cookie_key] },
    // How long a user code of a device sign-in may wait for the user.
    ttl: { DeviceCode: deviceCodeTtl },
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      // Tests take tokens back as a provider does when the user revokes access or changes the
      // password: an access token alone, or a refresh token with its whole grant.
      revocation: { enabled: true },
      // Sign-in on another device (RFC 8628), at the library's pages: /device/auth for the
      // program, /device where the user enters the code.
      deviceFlow: { enabled: true },
      introspection: {
        enabled: true,
        allowedPolicy: async (ctx, client) => (
          client.clientId === registration.introspector.client_id),
      },
      // Without resource indicators a scope that is a URL is dropped silently.
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => MAIL_SCOPE,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (ctx, resourceIndicator) => {
          if (resourceIndicator !== MAIL_SCOPE) throw new errors.InvalidTarget();
          // The identity scopes, when asked for, are granted with the mail scope and named in the
          // token answer, as the real provider's answer names them.
          return {
            scope: [MAIL_SCOPE, ...IDENTITY_SCOPES].join(' '),
            accessTokenFormat: 'opaque',
            accessTokenTTL: tokenTtl,
          };
        },
      },
    },
    // Like the real provider: every code grant comes with a refresh token, and refreshing keeps it.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    rotateRefreshToken: false,
    // Introspection answers with the user's address, which the mail servers take as user name.
    extraTokenClaims: async (ctx, token) => ({ email: token.accountId }),
    // With "openid" in the scope the token answer carries an ID token; "email" and "profile" put
    // the signed-in account's address in it, also in the code flow, as the real provider does.
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['preferred_username'] },
    conformIdTokenClaims: false,
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({
        sub, email: sub, email_verified: true, preferred_username: sub,
      }),
    }),
  });

  // The proxy's client is registered for client_secret_post; the library would also take Basic,
  // which would hide a client that sends its secret the wrong way.
  provider.use(async (ctx, next) => {
    if (ctx.method === 'POST' && ctx.path === '/token' && ctx.get('authorization')) {
      ctx.status = 401;
      ctx.body = {
        error: 'invalid_client',
        error_description: 'client authentication must use client_secret_post',
      };
      return;
    }
    await next();
  });

  // The library names no polling interval, which makes its clients wait the default of 5 seconds
  // between polls; a short one keeps the tests quick.
  provider.use(async (ctx, next) => {
    await next();
    if (ctx.method === 'POST' && ctx.path === '/device/auth' && ctx.status === 200) {
      ctx.body = { ...ctx.body, interval: DEVICE_POLL_INTERVAL_SECONDS };
    }
  });

  // An access token that ends before its time while its grant lives on, as a provider's tokens
  // do now and then; revocation (RFC 7009) would take the refresh token of the grant with it.
  // Test-only, on the loopback server of a test run.
  provider.use(async (ctx, next) => {
    if (ctx.method === 'POST' && ctx.path === '/test/end-access-token') {
      const token = await provider.AccessToken.find(String(ctx.query.token ?? ''));
      if (token) await token.destroy();
      ctx.status = token ? 204 : 404;
      return;
    }
    await next();
  });

  // The token endpoint gives one text for every invalid_grant; the reason is logged here.
  const errorEvents = ['authorization.error', 'grant.error', 'introspection.error', 'server_error'];
  for (const event of errorEvents) {
    provider.on(event, (ctx, error) => {
      console.error(`${new Date().toISOString()} ${event}: ${error.error ?? error.name}`
        + ` ${error.error_description ?? ''} ${error.error_detail ?? error.message ?? ''}`);
    });
  }
  provider.on('grant.success', () => console.error(`${new Date().toISOString()} grant.success`));

  // Every token and code issued goes to the test run's list for its secret scan, when the run
  // keeps one (harness.py adds the client secrets). Opaque tokens are their own identifiers.
  const secretsList = process.env.MAILVANE_TEST_SECRETS;
  if (secretsList) {
    for (const kind of ['access_token', 'refresh_token', 'authorization_code', 'device_code']) {
      provider.on(`${kind}.saved`, (token) => fs.appendFileSync(secretsList, `${token.jti}\n`));
    }
  }

  server.on('request', provider.callback());
  fs.writeSync(READY_FD, `${JSON.stringify({ port })}\n`);
  fs.closeSync(READY_FD);
});

