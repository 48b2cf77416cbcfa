// Phones for the remote server tests: any number of `ws` connections driven
// by JSON lines on stdin; events come back as JSON lines on stdout. Output
// frames are not printed: each connection keeps, per session id, a sha256
// and byte count of the decoded output, reported on request. Served file
// chunks are not printed either: each gives a short "chunk" event, and the
// transfer's serveFileDone is followed by a "served" event with the sha256,
// byte and chunk counts of what arrived since its serveFileBegin.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';

const conns = new Map();
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function outputOf(c, id) {
  let o = c.outputs.get(id);
  if (!o) { o = { hash: createHash('sha256'), bytes: 0, frames: 0 }; c.outputs.set(id, o); }
  return o;
}

function serveOf(c, id) {
  let s = c.serves.get(id);
  if (!s) { s = { hash: createHash('sha256'), bytes: 0, chunks: 0, inOrder: true }; c.serves.set(id, s); }
  return s;
}

// A phone on a slow link: once it is ahead of `rate` bytes a second, its
// socket is paused until the time those bytes were due.
function throttled(c, n) {
  const t = c.throttle;
  t.received += n;
  const wait = t.start + (t.received / t.rate) * 1000 - performance.now();
  if (wait > 2 && !t.paused) {
    t.paused = true;
    c.ws.pause();
    setTimeout(() => { t.paused = false; c.ws.resume(); }, wait);
  }
}

function open(name, url) {
  const ws = new WebSocket(url, { maxPayload: 0, perMessageDeflate: false });
  const c = { ws, outputs: new Map(), texts: 0, serves: new Map(), throttle: null, serveHash: true, chunkEvents: true };
  conns.set(name, c);
  ws.on('open', () => print({ c: name, ev: 'open' }));
  ws.on('message', (data, isBinary) => {
    if (c.throttle) throttled(c, data.length);
    const text = data.toString('utf8');
    if (c.pings && text.startsWith(c.pings.answer)) {
      const p = c.pings;
      p.values.push(performance.now() - p.sentAt[p.values.length]);
      return;
    }
    if (c.saveLarge && data.length > c.saveLarge.over) {
      const file = `${c.saveLarge.dir}/message-${++c.saveLarge.count}`;
      writeFileSync(file, data);
      print({ c: name, ev: 'msg', file, head: text.slice(0, 64), bytes: data.length, binary: isBinary });
      return;
    }
    if (!isBinary && text.startsWith('{"t":"serveFileChunk"')) {
      const f = JSON.parse(text);
      const s = serveOf(c, f.id);
      const bytes = Buffer.from(f.data, 'base64');
      if (f.seq !== s.chunks) s.inOrder = false;
      if (c.serveHash) s.hash.update(bytes);
      s.bytes += bytes.length; s.chunks += 1;
      if (c.chunkEvents) print({ c: name, ev: 'chunk', id: f.id, seq: f.seq, bytes: bytes.length });
      return;
    }
    if (!isBinary && text.startsWith('{"t":"serveFileBegin"')) c.serves.delete(JSON.parse(text).id);
    if (!isBinary && text.startsWith('{"t":"serveFileDone"')) {
      const id = JSON.parse(text).id;
      const s = serveOf(c, id);
      print({ c: name, ev: 'msg', text, binary: isBinary });
      print({ c: name, ev: 'served', id, sha256: c.serveHash ? s.hash.copy().digest('hex') : '', bytes: s.bytes,
              chunks: s.chunks, inOrder: s.inOrder });
      c.serves.delete(id);
      return;
    }
    if (!isBinary && text.startsWith('{"t":"output"')) {
      const f = JSON.parse(text);
      const o = outputOf(c, f.id);
      const bytes = Buffer.from(f.data, 'base64');
      o.hash.update(bytes); o.bytes += bytes.length; o.frames += 1;
      if (c.typed && c.typed.id === f.id) c.typed.seen(bytes);
      return;
    }
    if (c.rttWaiting && text.startsWith('{"t":"sessions"')) {
      c.rttWaiting(); return;
    }
    if (c.flood && text.startsWith('{"t":"sessions"')) {
      c.flood.answers += 1; c.flood.lastAnswer = performance.now(); return;
    }
    if (c.marked && text.startsWith('{"t":"folders"')) { c.marked(); return; }
    print({ c: name, ev: 'msg', text, binary: isBinary });
  });
  ws.on('close', (code) => print({ c: name, ev: 'close', code }));
  ws.on('error', (e) => print({ c: name, ev: 'error', message: String(e.message) }));
  ws.on('unexpected-response', (req, res) => {
    print({ c: name, ev: 'refused', status: res.statusCode });
    res.resume();
  });
}

// A peer without the token: opens `url` again each time the server closes
// it, for `ms` (or until the command "hostileStop") and at most `connections`
// times, and on each connection sends messages of `kind` as fast as the
// socket takes them. With `minOpened` it goes on past `ms` until it has opened
// that many (the server closed the ones before), for at most `maxMs`:
//   junk      200 bytes of text that is not JSON
//   oversize  16,385 bytes of text, one more than a phone may send
//   binary    200 bytes that are not UTF-8, as a binary message
//   ping      empty pings
//   mixed     the four in turn
// Then reports {c, ev: "hostile", opened, closed, refused, maxAnswers,
// lingering, sent}: maxAnswers is the most messages one connection got back,
// lingering the connections that had sent their budget (ten messages or
// pings) and were still open 3 s after the end.
let hostileStopped = false;
function hostile(cmd) {
  const junk = 'j'.repeat(200);
  const oversize = 'o'.repeat(16385);
  const binary = Buffer.alloc(200, 0xff);
  const kinds = ['junk', 'oversize', 'binary', 'ping'];
  const h = { c: cmd.c, ev: 'hostile', opened: 0, closed: 0, refused: 0, maxAnswers: 0, lingering: 0, sent: 0 };
  const start = performance.now();
  const end = start + cmd.ms;
  const hardEnd = start + Math.max(cmd.ms, cmd.maxMs ?? 0);
  const minOpened = cmd.minOpened ?? 0;
  const over = () => {
    const now = performance.now();
    return hostileStopped || now >= hardEnd || (now >= end && h.opened >= minOpened);
  };
  let n = 0;
  const send = (ws, mine) => {
    const kind = cmd.kind === 'mixed' ? kinds[n % kinds.length] : cmd.kind;
    n += 1;
    h.sent += 1;
    if (kind === 'ping') mine.pings += 1;
    else mine.messages += 1;
    if (kind === 'junk') ws.send(junk);
    else if (kind === 'oversize') ws.send(oversize);
    else if (kind === 'binary') ws.send(binary, { binary: true });
    else ws.ping();
  };
  const one = () => {
    if (over() || h.opened >= cmd.connections) { print(h); return; }
    h.opened += 1;
    const ws = new WebSocket(cmd.url, { perMessageDeflate: false, maxPayload: 0 });
    let answers = 0;
    let done = false;
    const mine = { messages: 0, pings: 0 };
    const next = () => {
      if (done) return;
      done = true;
      h.maxAnswers = Math.max(h.maxAnswers, answers);
      setImmediate(one);
    };
    const pump = () => {
      if (ws.readyState !== WebSocket.OPEN) return;
      if (over()) {
        const overBudget = mine.messages + mine.pings >= 10;
        if (!overBudget) { ws.terminate(); return; }
        // The server has had every chance to close it by now.
        setTimeout(() => {
          if (done) return;
          h.lingering += 1;
          ws.terminate();
        }, 3000);
        return;
      }
      for (let i = 0; i < 20 && ws.bufferedAmount < 65536; i++) send(ws, mine);
      setImmediate(pump);
    };
    ws.on('open', pump);
    ws.on('message', () => { answers += 1; });
    ws.on('close', () => { h.closed += 1; next(); });
    ws.on('error', () => {});
    ws.on('unexpected-response', (req, res) => {
      h.refused += 1;
      res.resume();
      req.destroy();
      next();
    });
  };
  one();
}

// An upload as a phone sends it: uploadBegin, the bytes of `file` in
// uploadChunk frames of `chunk` bytes, then uploadEnd, paced to stay within
// `burst` messages at once and `rate` a second. With `closeAfter` the socket
// is closed after that many chunks instead. Reports {c, ev: "uploadSent",
// ms, chunks} once every message is handed to the socket.
function upload(c, cmd) {
  const data = readFileSync(cmd.file);
  const chunk = cmd.chunk ?? 12000;
  const begin = { t: 'uploadBegin', id: cmd.id, uploadId: cmd.uploadId, filename: cmd.filename, size: data.length };
  if (cmd.dest !== undefined) begin.dest = cmd.dest;
  const chunks = Math.ceil(data.length / chunk);
  const burst = cmd.burst ?? 590;
  const rate = cmd.rate ?? 295;
  const start = performance.now();
  let tokens = burst;
  let last = start;
  let next = -1; // -1: the begin; chunks.. : the end
  const step = () => {
    if (c.ws.readyState !== WebSocket.OPEN) return;
    const now = performance.now();
    tokens = Math.min(burst, tokens + ((now - last) * rate) / 1000);
    last = now;
    while (tokens >= 1 && c.ws.bufferedAmount < (1 << 20)) {
      tokens -= 1;
      if (next === -1) c.ws.send(JSON.stringify(begin));
      else if (cmd.closeAfter !== undefined && next === cmd.closeAfter) {
        c.ws.close();
        print({ c: cmd.c, ev: 'uploadSent', ms: performance.now() - start, chunks: next });
        return;
      } else if (next < chunks) {
        const bytes = data.subarray(next * chunk, Math.min(data.length, (next + 1) * chunk));
        c.ws.send(JSON.stringify({ t: 'uploadChunk', uploadId: cmd.uploadId, seq: next, data: bytes.toString('base64') }));
      } else {
        c.ws.send(JSON.stringify({ t: 'uploadEnd', uploadId: cmd.uploadId }));
        print({ c: cmd.c, ev: 'uploadSent', ms: performance.now() - start, chunks });
        return;
      }
      next += 1;
    }
    setTimeout(step, 1);
  };
  step();
}

const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const cmd = JSON.parse(line);
  const c = conns.get(cmd.c);
  switch (cmd.op) {
    case 'open': open(cmd.c, cmd.url); break;
    case 'send': c.ws.send(cmd.text); break;
    case 'sendBinary': c.ws.send(Buffer.from(cmd.b64, 'base64'), { binary: true }); break;
    case 'sendFragments': {
      const buf = Buffer.from(cmd.text, 'utf8');
      for (let i = 0; i < buf.length; i += cmd.size) {
        c.ws.send(buf.subarray(i, i + cmd.size), { binary: false, fin: i + cmd.size >= buf.length });
      }
      break;
    }
    case 'close': c.ws.close(); break;
    case 'terminate': c.ws.terminate(); break;
    case 'pause': c.ws.pause(); break;
    // {hash, chunkEvents}: false leaves out the sha256 (reported empty) or
    // the chunk events, for timing a download alone.
    case 'serveOptions': c.serveHash = cmd.hash !== false; c.chunkEvents = cmd.chunkEvents !== false; break;
    case 'throttle': c.throttle = { rate: cmd.bytesPerSecond, start: performance.now(), received: 0, paused: false }; break;
    case 'resume': c.ws.resume(); break;
    case 'digest': {
      const o = outputOf(c, cmd.id);
      print({ c: cmd.c, ev: 'digest', id: cmd.id, sha256: o.hash.copy().digest('hex'), bytes: o.bytes, frames: o.frames });
      break;
    }
    case 'saveLarge':
      // Messages longer than `over` bytes go to files in `dir`; their
      // events name the file and hold the text's start.
      c.saveLarge = { dir: cmd.dir, over: cmd.over, count: 0 };
      break;
    case 'pings': {
      // `text` every `gapMs` until "pingsStop"; each answer (a message that
      // starts with `answer`, in order) is timed here from its ping, and
      // not printed.
      const p = { sentAt: [], values: [], answer: cmd.answer };
      c.pings = p;
      p.timer = setInterval(() => { p.sentAt.push(performance.now()); c.ws.send(cmd.text); }, cmd.gapMs);
      break;
    }
    case 'pingsStop': {
      // Reports {sent, values} once every ping is answered, or after 30 s.
      const p = c.pings;
      clearInterval(p.timer);
      const deadline = performance.now() + 30000;
      const report = () => {
        if (p.values.length < p.sentAt.length && performance.now() < deadline) { setTimeout(report, 20); return; }
        c.pings = null;
        print({ c: cmd.c, ev: 'pings', sent: p.sentAt.length, values: p.values });
      };
      report();
      break;
    }
    case 'rtt': {
      // n listSessions round trips, one every `gapMs`, timed here.
      const values = [];
      const once = () => {
        const start = process.hrtime.bigint();
        c.rttWaiting = () => {
          c.rttWaiting = null;
          values.push(Number(process.hrtime.bigint() - start) / 1e6);
          if (values.length >= cmd.n) print({ c: cmd.c, ev: 'rtt', values });
          else setTimeout(once, cmd.gapMs);
        };
        c.ws.send('{"t":"listSessions"}');
      };
      once();
      break;
    }
    case 'typeRtt': {
      // n typed lines "<prefix><i>\r" as input frames to session `id`, each
      // `gapMs` after the reply to the one before; a line's time runs from
      // its frame to the output holding "<reply><prefix><i>".
      const values = [];
      let text = '';
      let i = 0;
      let start = 0n;
      const next = () => {
        text = '';
        start = process.hrtime.bigint();
        c.ws.send(JSON.stringify({ t: 'input', id: cmd.id, data: Buffer.from(`${cmd.prefix}${i}\r`).toString('base64') }));
      };
      c.typed = {
        id: cmd.id,
        seen: (bytes) => {
          text += bytes.toString('latin1');
          if (!text.includes(`${cmd.reply}${cmd.prefix}${i}\r`)) return;
          values.push(Number(process.hrtime.bigint() - start) / 1e6);
          i += 1;
          if (i >= cmd.n) { c.typed = null; print({ c: cmd.c, ev: 'typeRtt', values }); return; }
          setTimeout(next, cmd.gapMs);
        },
      };
      next();
      break;
    }
    case 'flood': {
      // listSessions as fast as the socket takes them for `ms`; the answers
      // are counted, not printed. Then a listFolders marker every second
      // until one is answered: the server has handled every flood message
      // before it (in order), so every answer it will give has arrived.
      const f = { sent: 0, answers: 0, first: performance.now(), lastAnswer: 0 };
      c.flood = f;
      const end = f.first + cmd.ms;
      const report = () => print({ c: cmd.c, ev: 'flood', sent: f.sent, answers: f.answers,
                                   runMs: Math.max(f.lastAnswer, f.stopped) - f.first });
      const pump = () => {
        if (performance.now() >= end || c.ws.readyState !== WebSocket.OPEN) {
          f.stopped = performance.now();
          c.marked = () => { clearInterval(marker); c.marked = null; report(); };
          const marker = setInterval(() => c.ws.send('{"t":"listFolders"}'), 1000);
          return;
        }
        for (let i = 0; i < 100 && c.ws.bufferedAmount < 65536; i++) { c.ws.send('{"t":"listSessions"}'); f.sent += 1; }
        setImmediate(pump);
      };
      pump();
      break;
    }
    case 'script': {
      // Messages sent `perTick` at a time every `tickMs`: {s: text} as text,
      // {b: base64} as binary. Reports once every one is handed to the socket.
      let i = 0;
      const tick = () => {
        for (let k = 0; k < cmd.perTick && i < cmd.items.length; k++, i++) {
          const m = cmd.items[i];
          if (m.b !== undefined) c.ws.send(Buffer.from(m.b, 'base64'), { binary: true });
          else c.ws.send(m.s);
        }
        if (i < cmd.items.length) setTimeout(tick, cmd.tickMs);
        else print({ c: cmd.c, ev: 'scripted', sent: i });
      };
      tick();
      break;
    }
    case 'upload': upload(c, cmd); break;
    case 'hostile': hostile(cmd); break;
    case 'hostileStop': hostileStopped = true; break;
    case 'resetDigest': c.outputs.delete(cmd.id); break;
    case 'exit': process.exit(0);
  }
});
rl.on('close', () => process.exit(0));
