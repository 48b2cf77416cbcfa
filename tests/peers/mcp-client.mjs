// Drives a local MCP endpoint with the MCP SDK's streamable HTTP client and
// prints what it saw as one JSON object.
//   node mcp-client.mjs check <config-file> [tool-call-json ...]
//   node mcp-client.mjs bench <url> <count>
//   node mcp-client.mjs load <url> <count>
//       control tools in turn (move, an invalid key combo, screenshot),
//       each result checked; prints the counts
//   node mcp-client.mjs abuse <good-url> <unknown-token> <non-json> <stalled>
//       requests with an unknown token, bodies that are not JSON and
//       connections that send half a request; prints the statuses and how
//       long each stalled connection was kept
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, target, ...rest] = process.argv.slice(2);

async function connect(url, errors) {
  const transport = new StreamableHTTPClientTransport(new URL(url));
  const client = new Client({ name: 'corvanta-test', version: '1' });
  client.onerror = (e) => errors.push(String(e && e.message ? e.message : e));
  await client.connect(transport);
  return { client, transport };
}

if (mode === 'check') {
  const config = JSON.parse(readFileSync(target, 'utf8'));
  const server = Object.keys(config.mcpServers)[0];
  const url = config.mcpServers[server].url;
  const errors = [];
  const out = { server };
  const { client, transport } = await connect(url, errors);
  out.serverVersion = client.getServerVersion();
  out.protocolVersion = transport.protocolVersion ?? null;
  out.tools = (await client.listTools()).tools;
  try {
    await client.ping();
    out.ping = null;
  } catch (e) {
    out.ping = { code: e.code, message: e.message };
  }
  out.calls = [];
  for (const call of rest) {
    out.calls.push(await client.callTool(JSON.parse(call)));
  }
  // The optional event stream's refusal arrives on its own; give it a moment.
  await new Promise((r) => setTimeout(r, 200));
  out.errors = errors;
  // Still usable after that refusal.
  out.toolsAfter = (await client.listTools()).tools.length;
  await client.close();
  console.log(JSON.stringify(out));
} else if (mode === 'bench') {
  const count = Number(rest[0] ?? 1000);
  const { client } = await connect(target, []);
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    await client.listTools();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  await client.close();
  times.sort((a, b) => a - b);
  const pick = (p) => times[Math.min(times.length - 1, Math.floor((p / 100) * times.length))];
  console.log(JSON.stringify({ p50: pick(50), p99: pick(99) }));
} else if (mode === 'load') {
  const count = Number(rest[0] ?? 100);
  const { client } = await connect(target, []);
  const out = { ok: 0, bad: [] };
  let picture = null;
  for (let i = 0; i < count; i++) {
    const kind = ['move', 'key', 'screenshot'][i % 3];
    const call = kind === 'move' ? { name: 'move', arguments: { x: i % 100, y: 7 } }
      : kind === 'key' ? { name: 'key', arguments: { combo: 'hyper+' + i } }
      : { name: 'screenshot' };
    const r = await client.callTool(call);
    const c = (r.content ?? [])[0] ?? {};
    if (kind === 'screenshot' && picture === null) picture = c.data;
    const good = kind === 'move' ? !r.isError && c.type === 'text' && c.text === 'ok'
      : kind === 'key' ? r.isError === true && c.text === 'invalid key combo'
      : !r.isError && c.type === 'image' && c.mimeType === 'image/png' && c.data === picture && picture.length > 0;
    if (good) out.ok++;
    else if (out.bad.length < 5) out.bad.push({ i, kind, r });
  }
  await client.close();
  console.log(JSON.stringify(out));
} else if (mode === 'abuse') {
  const good = new URL(target);
  const [unknown, nonJson, stalled] = rest.map(Number);
  const out = { unknownToken: {}, nonJson: {}, stalledMs: [] };
  const post = (path, body) => new Promise((resolve) => {
    const req = http.request({ host: good.hostname, port: good.port, path, method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', (e) => resolve('error ' + e.code));
    req.setTimeout(120000, () => req.destroy());
    req.end(body);
  });
  const count = (into, status) => { into[status] = (into[status] ?? 0) + 1; };
  // Half a request each, then nothing: the server must drop them by itself.
  const stalls = [];
  for (let i = 0; i < stalled; i++) {
    stalls.push(new Promise((resolve) => {
      const started = Date.now();
      const s = net.connect(Number(good.port), good.hostname, () => {
        s.write('POST ' + good.pathname + ' HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 64\r\n\r\n{"jsonrpc":');
      });
      s.on('data', () => {});
      s.on('error', () => {});
      s.on('close', () => resolve(Date.now() - started));
      // Given up here only when the server never drops it.
      setTimeout(() => s.destroy(), 120000);
    }));
  }
  const jobs = [];
  for (let i = 0; i < Math.max(unknown, nonJson); i++) {
    if (i < unknown) jobs.push(() => post('/mcp/unknown' + i, '{"jsonrpc":"2.0","id":1,"method":"tools/list"}').then((st) => count(out.unknownToken, st)));
    if (i < nonJson) jobs.push(() => post(good.pathname, i % 2 ? 'not json ' + i : '[1,2,' + i + ']').then((st) => count(out.nonJson, st)));
  }
  // Ten at a time.
  for (let i = 0; i < jobs.length; i += 10) await Promise.all(jobs.slice(i, i + 10).map((j) => j()));
  out.stalledMs = await Promise.all(stalls);
  console.log(JSON.stringify(out));
} else {
  console.error('usage: mcp-client.mjs check <config> [call...] | bench <url> <count>');
  process.exit(2);
}
