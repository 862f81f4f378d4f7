// A real OpenID Connect authorization server for the tests (oidc-provider,
// pinned in tests/interop/package-lock.json), on loopback with an http
// issuer. It issues JWT access tokens for any http(s) resource indicator,
// the audience being the indicator itself, to:
//   - the client "mcp-client" (secret "mcp-secret") by client credentials,
//     as an MCP client with OAuth support asks for one;
//   - the client "tests" (secret "tests-secret") for a named user by the
//     grant "urn:kestrova:test:user", so that tests get a user's token
//     without a browser; its parameters (beside resource and scope) are
//     user (alice or bob), ttl (seconds) and issued_at_offset (seconds, moves
//     the token's issue time into the past or the future).
// Every token is made, signed and answered by the provider's own token
// machinery; the test grant only picks the account and the issue time.
//
//   node provider.mjs DEPS_DIR KEYS_FILE [--port N] [--rotate] [--stranger]
//
// KEYS_FILE holds the private JWKS: made (one RS256 key) when missing; with
// --rotate a new ES256 key is put first and signs, the old ones stay in the
// published JWKS. The signing key's public half goes to KEYS_FILE.pub.pem.
// --port 0 (the default) lets the system pick. With --stranger a second
// issuer with the same keys listens on a port of its own (tokens whose
// signature is good but whose issuer is not).
// Prints "listening PORT [STRANGER_PORT]" once it accepts connections, then
// one line "request METHOD PATH" per request it serves.
import { createPublicKey, generateKeyPairSync, randomUUID } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [depsDir, keysFile, ...rest] = process.argv.slice(2);
if (!depsDir || !keysFile) {
  console.error('usage: provider.mjs DEPS_DIR KEYS_FILE [--port N] [--rotate] [--stranger]');
  process.exit(2);
}
let port = 0;
let rotate = false;
let stranger = false;
for (let i = 0; i < rest.length; ++i) {
  if (rest[i] === '--port') port = Number(rest[++i]);
  else if (rest[i] === '--rotate') rotate = true;
  else if (rest[i] === '--stranger') stranger = true;
  else {
    console.error(`provider.mjs: unknown argument ${rest[i]}`);
    process.exit(2);
  }
}

const { default: Provider, errors } = await import(
  pathToFileURL(join(depsDir, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href
);

function newKey(alg) {
  const { privateKey } =
    alg === 'ES256'
      ? generateKeyPairSync('ec', { namedCurve: 'P-256' })
      : generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: randomUUID(), alg, use: 'sig' };
}

let keys = existsSync(keysFile) ? JSON.parse(readFileSync(keysFile, 'utf8')).keys : [newKey('RS256')];
if (rotate) keys = [newKey('ES256'), ...keys];
writeFileSync(`${keysFile}.tmp`, JSON.stringify({ keys }));
renameSync(`${keysFile}.tmp`, keysFile);
const signingPublic = createPublicKey({ key: keys[0], format: 'jwk' });
writeFileSync(`${keysFile}.pub.pem`, signingPublic.export({ format: 'pem', type: 'spki' }));
// The provider signs with the first key of the algorithm it is asked for.
const signingAlg = keys[0].alg;

const users = {
  alice: { groups: ['sales'] },
  bob: { groups: ['support'] },
};
const userGrant = 'urn:kestrova:test:user';
const scopes = 'mcp:tools mcp:admin';

function configuration() {
  return {
    jwks: { keys },
    scopes: ['openid', ...scopes.split(' ')],
    ttl: { AccessToken: 300, ClientCredentials: 300 },
    clients: [
      {
        client_id: 'mcp-client',
        client_secret: 'mcp-secret',
        grant_types: ['client_credentials'],
        redirect_uris: [],
        response_types: [],
        scope: scopes,
      },
      {
        client_id: 'tests',
        client_secret: 'tests-secret',
        grant_types: [userGrant],
        redirect_uris: [],
        response_types: [],
        scope: scopes,
      },
    ],
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => undefined,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, resourceIndicator) => {
          if (!/^https?:\/\//.test(resourceIndicator)) throw new errors.InvalidTarget();
          return {
            scope: scopes,
            audience: resourceIndicator,
            accessTokenTTL: 300,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: signingAlg } },
          };
        },
      },
    },
    findAccount: async (_ctx, id) =>
      users[id]
        ? { accountId: id, claims: async () => ({ sub: id, preferred_username: id, groups: users[id].groups }) }
        : undefined,
    extraTokenClaims: async (_ctx, token) =>
      token.accountId && users[token.accountId]
        ? { preferred_username: token.accountId, groups: users[token.accountId].groups }
        : undefined,
  };
}

// A user's token without a browser: the account is named in the request,
// the rest is the provider's own access token for the requested resource.
async function userGrantHandler(ctx) {
  const { client, params, provider } = ctx.oidc;
  const user = params.user;
  if (!user || !users[user]) throw new errors.InvalidGrant('unknown user');
  if (!params.resource) throw new errors.InvalidTarget('resource is required');
  const info = await resourceIndicators.get(provider).getResourceServerInfo(ctx, params.resource, client);
  const requested = (params.scope ?? '').split(' ').filter(Boolean);
  const granted = requested.filter((s) => info.scope.split(' ').includes(s));
  const ttl = params.ttl ? Number(params.ttl) : info.accessTokenTTL;
  const token = new provider.AccessToken({
    accountId: user,
    client,
    grantId: randomUUID(),
    gty: userGrant,
    scope: granted.join(' ') || undefined,
    resourceServer: new provider.ResourceServer(params.resource, info),
  });
  const now = Math.floor(Date.now() / 1000) + (params.issued_at_offset ? Number(params.issued_at_offset) : 0);
  token.iat = now;
  token.exp = now + ttl;
  const value = await token.save();
  ctx.body = { access_token: value, token_type: 'Bearer', expires_in: ttl, scope: token.scope };
}
const resourceIndicators = new Map();

function start(listenPort) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(listenPort, '127.0.0.1', () => {
      const bound = server.address().port;
      const config = configuration();
      const provider = new Provider(`http://127.0.0.1:${bound}`, config);
      resourceIndicators.set(provider, config.features.resourceIndicators);
      provider.registerGrantType(userGrant, userGrantHandler, ['user', 'resource', 'scope', 'ttl', 'issued_at_offset']);
      provider.use(async (ctx, next) => {
        console.log(`request ${ctx.method} ${ctx.path}`);
        await next();
      });
      server.on('request', provider.callback());
      resolve(bound);
    });
  });
}

const bound = [await start(port)];
if (stranger) bound.push(await start(0));
console.log(`listening ${bound.join(' ')}`);
