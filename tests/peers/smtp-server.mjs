// An SMTP submission server over implicit TLS (the smtp-server package) that
// records every session, for the sender's tests:
//
//   node smtp-server.mjs --cert FILE --key FILE --port-file FILE --log FILE
//                        --user ADDRESS --password TEXT [--hide-8bitmime 1]
//
// AUTH LOGIN is the only method offered; a login other than --user and
// --password is refused with 535. A recipient whose address starts with
// "refused" is refused with 550. With --hide-8bitmime the EHLO reply does
// not offer 8BITMIME. When a session closes, one JSON line goes to
// --log: its EHLO name, the commands as received (login lines redacted), the
// login tried, the envelope, and each message's bytes (Base64) with what the
// mailparser package reads from them. The listening port goes to --port-file
// once the server listens. The server ends when its standard input closes.

import fs from 'node:fs';
import { SMTPServer } from 'smtp-server';
import { simpleParser } from 'mailparser';

const opts = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const sessions = new Map(); // session id -> record
const record = id => {
    if (!sessions.has(id)) sessions.set(id, { commands: [], logins: [], messages: [], pending: 0, closed: false });
    return sessions.get(id);
};
const flush = (id) => {
    const r = sessions.get(id);
    if (!r || !r.closed || r.pending > 0) return;
    sessions.delete(id);
    const { pending, closed, ...out } = r;
    fs.appendFileSync(opts.log, JSON.stringify(out) + '\n');
};

const logger = {
    debug(entry, ...args) {
        if (entry && entry.tnx === 'command' && entry.cid) record(entry.cid).commands.push(args.slice(1).join(' '));
    },
    info() {},
    warn() {},
    error() {},
    trace() {},
    fatal() {},
};

const server = new SMTPServer({
    secure: true,
    key: fs.readFileSync(opts.key),
    cert: fs.readFileSync(opts.cert),
    name: 'peer.test',
    hide8BITMIME: opts['hide-8bitmime'] === '1',
    banner: 'smtp-server peer ready',
    authMethods: ['LOGIN'],
    logger,
    socketTimeout: 30000,
    onConnect(session, callback) {
        record(session.id);
        callback();
    },
    onAuth(auth, session, callback) {
        const r = record(session.id);
        r.logins.push({ method: auth.method, username: auth.username, password: auth.password });
        if (auth.username === opts.user && auth.password === opts.password) return callback(null, { user: auth.username });
        const err = new Error('Authentication credentials invalid');
        err.responseCode = 535;
        return callback(err);
    },
    onMailFrom(address, session, callback) {
        const r = record(session.id);
        r.mailFrom = address.address;
        r.mailFromArgs = address.args || {};
        callback();
    },
    onRcptTo(address, session, callback) {
        const r = record(session.id);
        r.rcptTo = r.rcptTo || [];
        r.rcptTo.push(address.address);
        if (address.address.startsWith('refused')) {
            const err = new Error('Mailbox unavailable');
            err.responseCode = 550;
            return callback(err);
        }
        callback();
    },
    onData(stream, session, callback) {
        const r = record(session.id);
        r.ehlo = session.hostNameAppearsAs;
        r.pending++;
        const chunks = [];
        stream.on('data', c => chunks.push(c));
        stream.on('end', async () => {
            const raw = Buffer.concat(chunks);
            let parsed = null;
            try {
                const m = await simpleParser(raw);
                parsed = {
                    subject: m.subject ?? null,
                    inReplyTo: m.inReplyTo ?? null,
                    references: m.references ?? null,
                    text: m.text ?? null,
                    to: m.to ? m.to.value.map(a => a.address) : [],
                    cc: m.cc ? m.cc.value.map(a => a.address) : [],
                    contentType: m.headers.get('content-type')?.value ?? null,
                    charset: m.headers.get('content-type')?.params?.charset ?? null,
                    transferEncoding: m.headers.get('content-transfer-encoding') ?? null,
                };
            } catch (e) {
                parsed = { error: String(e) };
            }
            r.messages.push({ base64: raw.toString('base64'), parsed });
            r.pending--;
            callback(null, 'Queued');
            flush(session.id);
        });
    },
    onClose(session) {
        const r = record(session.id);
        if (r.ehlo === undefined) r.ehlo = session.hostNameAppearsAs || null;
        r.closed = true;
        flush(session.id);
    },
});

server.on('error', () => {});
server.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(opts['port-file'] + '.tmp', String(server.server.address().port));
    fs.renameSync(opts['port-file'] + '.tmp', opts['port-file']);
});
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
