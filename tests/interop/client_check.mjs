// Drives a running kestrova-mcp with the official MCP TypeScript client:
// lists and calls every tool against the fake Orvalis server, reads a
// template resource and cancels a slow call.
//   node client_check.mjs DEPS_DIR legacy|modern http URL
//   node client_check.mjs DEPS_DIR legacy|modern stdio COMMAND ARG...
// DEPS_DIR is where scripts/interop_deps.sh installed the pinned packages.
// The fake must delay only the block named in SLOW_BLOCK, by far longer than
// this program waits. Prints one line per check; exits 1 at the first fault.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [depsDir, mode, transportKind, ...target] = process.argv.slice(2);
if (!depsDir || !['legacy', 'modern'].includes(mode) || !['http', 'stdio'].includes(transportKind) || !target.length) {
  console.error('usage: client_check.mjs DEPS_DIR legacy|modern http URL | stdio COMMAND ARG...');
  process.exit(2);
}
const require = createRequire(join(depsDir, 'package.json'));
const { Client, StreamableHTTPClientTransport } = require('@modelcontextprotocol/client');
const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');

const MODERN = '2026-07-28';
const SLOW_BLOCK = 'AgentsDO.AgentBillableTimeByHour';
const label = `${mode}/${transportKind}`;

function check(cond, what, detail) {
  if (!cond) {
    console.error(`FAIL ${label}: ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail).slice(0, 600)}`}`);
    process.exit(1);
  }
  console.log(`ok ${label}: ${what}`);
}

function transport() {
  if (transportKind === 'http') return new StreamableHTTPClientTransport(new URL(target[0]));
  return new StdioClientTransport({ command: target[0], args: target.slice(1), env: { ...process.env }, stderr: 'inherit' });
}

// 'legacy' is the plain initialize handshake; a pinned version forces the
// modern revision and fails instead of falling back; 'auto' is what clients
// do by default in the modern SDK: probe, then fall back only on legacy evidence.
async function connect(negotiation) {
  const client = new Client({ name: 'kestrova-interop', version: '1.0.0' }, { versionNegotiation: { mode: negotiation } });
  await client.connect(transport());
  return client;
}

const text = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');

async function main() {
  const client = await connect(mode === 'legacy' ? 'legacy' : { pin: MODERN });
  const era = client.getProtocolEra();
  const version = client.getNegotiatedProtocolVersion();
  if (mode === 'legacy') check(era === 'legacy' && version !== MODERN, 'legacy handshake', { era, version });
  else check(era === 'modern' && version === MODERN, `modern revision ${MODERN}`, { era, version });
  check(client.getServerVersion()?.name === 'kestrova-mcp', 'server info', client.getServerVersion());

  if (mode === 'modern') {
    const probing = await connect('auto');
    const probed = { era: probing.getProtocolEra(), version: probing.getNegotiatedProtocolVersion() };
    check(probed.era === 'modern' && probed.version === MODERN, 'a probing client stays modern', probed);
    await probing.close();
  }

  const tools = (await client.listTools()).tools.map((t) => t.name).sort();
  const expected = [
    'ov_list_available_historical_reports',
    'ov_list_available_queues',
    'ov_list_available_realtime_reports',
    'ov_realtime',
    'ov_run_historical_report',
  ];
  check(JSON.stringify(tools) === JSON.stringify(expected), 'tools/list names the five tools', tools);

  const calls = [
    ['ov_list_available_queues', {}, 'Sales'],
    ['ov_list_available_historical_reports', {}, 'AgentsDO'],
    ['ov_list_available_realtime_reports', {}, 'RealTimeDO'],
    [
      'ov_run_historical_report',
      { queues: ['300', '301'], from: '2026-01-01.00:00:00', to: '2026-01-31.23:59:59', blocks: ['AgentsDO.AgentAvail'] },
      'AgentsDO.AgentAvail',
    ],
    ['ov_realtime', { queues: ['300'], blocks: ['RealTimeDO.RTAgentsLoggedIn'] }, 'RealTimeDO.RTAgentsLoggedIn'],
  ];
  for (const [name, args, needle] of calls) {
    const result = await client.callTool({ name, arguments: args });
    check(!result.isError && text(result).includes(needle), `tools/call ${name}`, result);
  }

  const templates = (await client.listResourceTemplates()).resourceTemplates.map((t) => t.uriTemplate);
  check(templates.includes('ov://datablocks/{block}'), 'resources/templates/list', templates);
  const read = await client.readResource({ uri: 'ov://datablocks/AgentsDO.AgentAvail' });
  const doc = read.contents?.[0];
  check(doc?.uri === 'ov://datablocks/AgentsDO.AgentAvail' && doc.text?.includes('AgentAvail'), 'resources/read of a template', read);

  // The fake holds the slow block's answer far longer than the abort takes:
  // the call must end at the abort, and the server must go on serving.
  const abort = new AbortController();
  const started = Date.now();
  const slow = client.callTool(
    { name: 'ov_run_historical_report', arguments: { queues: ['300'], from: '2026-01-01.00:00:00', to: '2026-01-02.00:00:00', blocks: [SLOW_BLOCK] } },
    { signal: abort.signal, timeout: 60000 },
  );
  setTimeout(() => abort.abort('interop test cancels'), 500);
  const outcome = await slow.then(
    (r) => ({ answered: r }),
    (e) => ({ error: String(e) }),
  );
  const waited = Date.now() - started;
  check('error' in outcome && waited < 5000, 'a cancelled slow call ends at the abort', { ...outcome, waited });
  const after = await client.callTool({ name: 'ov_list_available_queues', arguments: {} });
  check(!after.isError && text(after).includes('Sales'), 'calls go on after the cancel', after);

  await client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`FAIL ${label}: ${e?.stack ?? e}`);
    process.exit(1);
  },
);
