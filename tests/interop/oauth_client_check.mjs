// The official MCP TypeScript client with its OAuth support connects to a
// running kestrova-mcp that requires tokens, knowing nothing but the MCP URL
// and its client credentials: it is refused (401), reads the protected
// resource metadata, finds the authorization server's metadata, asks its
// token endpoint for a token for this resource, and retries; once in the
// session-based revision and once in the stateless one.
//   node oauth_client_check.mjs DEPS_DIR URL ISSUER TOKENS_FILE
// The access tokens it was given are written to TOKENS_FILE, one a line, so
// that the caller can look for them where they must not be.
// The client is "mcp-client" of tests/support/oidc/provider.mjs; no queue
// rule names it, so it sees the Billing queues only. Prints one line per
// check; exits 1 at the first fault.
import { createRequire } from 'node:module';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';

const [depsDir, url, issuer, tokensFile] = process.argv.slice(2);
if (!depsDir || !url || !issuer || !tokensFile) {
  console.error('usage: oauth_client_check.mjs DEPS_DIR URL ISSUER TOKENS_FILE');
  process.exit(2);
}
const require = createRequire(join(depsDir, 'package.json'));
const { Client, StreamableHTTPClientTransport, ClientCredentialsProvider } = require('@modelcontextprotocol/client');

const MODERN = '2026-07-28';
let label = '';

function check(cond, what, detail) {
  if (!cond) {
    console.error(`FAIL ${label}: ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail).slice(0, 800)}`}`);
    process.exit(1);
  }
  console.log(`ok ${label}: ${what}`);
}

const text = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');

async function run(mode) {
  label = mode;
  const exchanges = [];
  const recording = async (input, init) => {
    const request = new Request(input, init);
    const body = request.method === 'POST' ? await request.clone().text() : '';
    const response = await fetch(request);
    if (request.method === 'POST' && request.url.startsWith(issuer)) {
      const answer = await response.clone().json().catch(() => ({}));
      if (answer.access_token) appendFileSync(tokensFile, `${answer.access_token}\n`);
    }
    exchanges.push({ method: request.method, url: request.url, status: response.status, body });
    return response;
  };
  const authProvider = new ClientCredentialsProvider({
    clientId: 'mcp-client',
    clientSecret: 'mcp-secret',
    expectedIssuer: issuer,
  });
  const transport = new StreamableHTTPClientTransport(new URL(url), { authProvider, fetch: recording });
  const client = new Client(
    { name: 'kestrova-oauth-interop', version: '1.0.0' },
    { versionNegotiation: { mode: mode === 'session-based' ? 'legacy' : { pin: MODERN } } },
  );
  await client.connect(transport);
  const era = client.getProtocolEra();
  check(mode === 'session-based' ? era === 'legacy' : era === 'modern', `connected in the ${mode} revision`, era);

  const listed = await client.callTool({ name: 'ov_list_available_queues', arguments: {} });
  const billingOnly = [{ name: 'Billing', queues: ['304'] }, { name: 'All', queues: ['304'] }];
  check(!listed.isError && text(listed) === JSON.stringify(billingOnly), 'the client sees the default queues only',
    listed);
  const tools = (await client.listTools()).tools.map((t) => t.name);
  check(tools.includes('ov_realtime'), 'tools/list', tools);
  await client.close();

  const at = (pred) => exchanges.findIndex(pred);
  const mcp = (e) => e.url === url && e.method === 'POST';
  const refused = at((e) => mcp(e) && e.status === 401);
  const metadata = at((e) => e.url.includes('/.well-known/oauth-protected-resource') && e.status === 200);
  const asMetadata = at(
    (e) => e.url.startsWith(issuer) && e.url.includes('/.well-known/') && e.status === 200,
  );
  const tokenRequest = at((e) => e.url.startsWith(issuer) && e.method === 'POST' && e.status === 200);
  const retried = exchanges.findIndex((e, i) => i > tokenRequest && mcp(e) && e.status === 200);
  const steps = exchanges.map((e) => `${e.method} ${e.url} ${e.status}`);
  check(refused === 0, 'the first request is refused with 401', steps);
  check(metadata > refused, 'then the protected resource metadata is read', steps);
  check(asMetadata > metadata, "then the authorization server's metadata", steps);
  check(tokenRequest > asMetadata, 'then a token is asked for', steps);
  const form = new URLSearchParams(exchanges[tokenRequest].body);
  check(form.get('grant_type') === 'client_credentials' && form.get('resource') === url,
    'by client credentials, for this resource', Object.fromEntries(form));
  check(retried > tokenRequest, 'and the request is retried with it and served', steps);
  check(!exchanges.slice(retried).some((e) => mcp(e) && e.status === 401), 'no later request is refused', steps);
}

async function main() {
  await run('session-based');
  await run('stateless');
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`FAIL ${label}: ${e?.stack ?? e}`);
    process.exit(1);
  },
);
