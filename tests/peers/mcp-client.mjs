// Drives a local MCP endpoint with the MCP SDK's streamable HTTP client and
// prints what it saw as one JSON object.
//   node mcp-client.mjs check <config-file> [tool-call-json ...]
//   node mcp-client.mjs bench <url> <count>
import { readFileSync } from 'node:fs';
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
} else {
  console.error('usage: mcp-client.mjs check <config> [call...] | bench <url> <count>');
  process.exit(2);
}
