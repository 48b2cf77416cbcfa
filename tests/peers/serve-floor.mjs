// The floor of a download in the phone protocol: a plain Node `ws` server
// that answers each text message with a file as transfer "1":
// serveFileBegin, 49,152-byte serveFileChunk frames and serveFileDone, all
// encoded before the first request. Usage: node serve-floor.mjs <file>;
// prints {"port": n} once listening.
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const data = readFileSync(process.argv[2]);
const chunks = [];
for (let i = 0; i < data.length; i += 49152) chunks.push(data.subarray(i, i + 49152).toString('base64'));
const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
const frames = [JSON.stringify({ t: 'serveFileBegin', id: '1', size: data.length })];
chunks.forEach((c, seq) => frames.push(JSON.stringify({ t: 'serveFileChunk', id: '1', seq, data: c })));
frames.push(JSON.stringify({ t: 'serveFileDone', id: '1' }));
const buffers = frames.map((f) => Buffer.from(f));
wss.on('listening', () => process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n'));
wss.on('connection', (ws) => {
  ws.on('message', () => {
    for (const b of buffers) ws.send(b, { binary: false });
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
