// The floor of a typed line's round trip in the phone protocol: a plain Node
// `ws` server that answers each input frame at once with one output frame
// holding what a terminal would show (the echo, then "you said: LINE").
// No program, no pseudo-terminal. Prints {"port": n} once listening.
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
wss.on('listening', () => process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n'));
wss.on('connection', (ws) => {
  ws.on('message', (m) => {
    let f;
    try { f = JSON.parse(m.toString()); } catch { return; }
    if (f.t !== 'input' || typeof f.data !== 'string') return;
    const line = Buffer.from(f.data, 'base64').toString('latin1').replace(/\r$/, '');
    const shown = Buffer.from(`${line}\r\nyou said: ${line}\r\r\n`, 'latin1').toString('base64');
    ws.send(JSON.stringify({ t: 'output', id: f.id, data: shown }));
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
