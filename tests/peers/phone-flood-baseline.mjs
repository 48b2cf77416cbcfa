// The baseline of the phone flood benchmark: a plain `ws` server that sends
// a file's bytes as Base64 `output` frames to every connected client. Prints
// {"port":N}; on a stdin line {"file":PATH,"chunk":BYTES,"ids":[...]} sends
// file chunk by chunk to each client i under ids[i], then prints the peak
// resident memory growth seen while sending.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

const clients = [];
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('connection', (ws) => clients.push(ws));
wss.on('listening', () => process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n'));

createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  const data = readFileSync(cmd.file);
  const base = process.memoryUsage().rss;
  let peak = base;
  const sample = setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 10);
  let pending = 0;
  const finished = () => {
    if (--pending > 0) return;
    clearInterval(sample);
    peak = Math.max(peak, process.memoryUsage().rss);
    process.stdout.write(JSON.stringify({ ev: 'sent', growth: peak - base }) + '\n');
  };
  clients.forEach((ws, i) => {
    for (let off = 0; off < data.length; off += cmd.chunk) {
      const chunk = data.subarray(off, off + cmd.chunk);
      pending += 1;
      ws.send(JSON.stringify({ t: 'output', id: cmd.ids[i], data: chunk.toString('base64') }), finished);
    }
  });
});
