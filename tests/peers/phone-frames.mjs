// An independent phone for the remote protocol, written from the protocol's
// tables rather than from the application's code.
//
//   node phone-frames.mjs client
//       Writes every client kind as a phone would, several times each, one
//       JSON line per frame: {"wire": <frame text>, "canonical": <object>}.
//       The wire text varies key order ("t" sometimes last), optional fields
//       (present, null or missing), letter case of UUIDs, an escaped solidus,
//       \u escapes of non-ASCII text and extra keys. "canonical" is the same
//       frame with upper-case UUIDs and absent optionals left out.
//   node phone-frames.mjs server < frames
//       Reads server frames, one per line, checks each against the table of
//       keys and JSON types below and writes one JSON line:
//       {"checked": n, "kinds": [...], "failures": [{"line": i, "problem": "..."}]}.
import fs from "node:fs";

const S = "string", U = "uuid", I = "integer", N = "number", B = "boolean", B64 = "base64";
const opt = (type) => ({ opt: type });
const arr = (type) => ({ array: type });

const clientKinds = {
    pair: { token: S },
    listSessions: {},
    attach: { id: U },
    input: { id: U, data: B64 },
    resize: { id: U, cols: I, rows: I },
    detach: { id: U },
    claimView: { id: U },
    uploadBegin: { id: U, uploadId: S, filename: S, size: I, dest: opt(S) },
    uploadChunk: { uploadId: S, seq: I, data: B64 },
    uploadEnd: { uploadId: S },
    renameSession: { id: U, name: S },
    closeSession: { id: U },
    createSession: { cwd: S, kind: S },
    listFolders: {},
    registerPush: { secret: S },
    startPreview: { port: I },
    stopPreview: {},
    query: { id: U, text: S, attachmentPath: opt(S) },
    react: { emoji: S, question: S },
    listInbox: {},
    ingest: { captureId: S, note: opt(S) },
    approveIngest: { id: S },
    rejectIngest: { id: S },
    serveFileRequest: { id: S, path: S },
    serveFileCancel: { id: S },
    composeEmail: { id: U, instruction: S },
    approveEmailSend: { id: U, to: S, cc: S, subject: S, body: S },
    discardEmailDraft: { id: U },
    control: { id: U, instruction: S },
    stopControl: { id: U },
    liveActivityToken: { token: S },
};

const records = {
    SessionDTO: { id: U, title: S, kind: S, status: S, cwd: S, branch: opt(S), worktree: B, base: opt(S) },
    FolderDTO: { path: S, name: S },
    InboxItemDTO: { id: S, name: S, size: I, mtime: N },
    IngestFileDiffDTO: { path: S, status: S, diff: S },
};

const serverKinds = {
    paired: { machine: S },
    sessions: { items: arr("SessionDTO") },
    attached: { id: U, cols: I, rows: I },
    output: { id: U, data: B64 },
    error: { message: S },
    uploaded: { id: U, uploadId: S, path: S },
    sessionCreated: { id: U },
    folders: { items: arr("FolderDTO") },
    attention: { id: U, title: S, body: S },
    preview: { url: { nullable: S } },
    viewOwner: { id: U, mine: B },
    queryChunk: { id: U, text: S },
    queryDone: { id: U, ok: B, citations: arr(S), error: opt(S), ivraReaction: opt(S) },
    inbox: { items: arr("InboxItemDTO") },
    ingestProposal: { id: S, summary: S, files: arr("IngestFileDiffDTO"), ok: B, error: opt(S) },
    ingestApplied: { id: S, ok: B, error: opt(S) },
    ingestRejected: { id: S },
    serveFileBegin: { id: S, size: I, mime: opt(S) },
    serveFileChunk: { id: S, seq: I, data: B64 },
    serveFileDone: { id: S, error: opt(S) },
    emailDraftReady: { id: U, to: S, cc: S, subject: S, body: S },
    emailSendResult: { id: U, ok: B, error: opt(S) },
    emailDraftDiscarded: { id: U },
    controlScreenshot: { id: U, data: B64 },
    controlAction: { id: U, text: S },
    controlDone: { id: U, ok: B, error: opt(S) },
};

// ---- the phone's writer ----

let seed = 0x5eed1234;
const random = () => {
    // mulberry32: the same frames on every run
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const pick = (list) => list[Math.floor(random() * list.length)];

const texts = ["plain", "/Users/me/code/app", "héllo wörld", "emoji 🎉 here", 'quote " and \\ slash', "line\nbreak\ttab", ""];
const hex = () => Math.floor(random() * 16).toString(16);
const uuid = () => {
    let s = "";
    for (const n of [8, 4, 4, 4, 12]) s += (s ? "-" : "") + Array.from({ length: n }, hex).join("");
    return s;
};
const integers = [0, 1, 80, 24, 8787, 49152, 16777216, Number.MAX_SAFE_INTEGER];

function makeValue(type, variant) {
    switch (type) {
    case S: return pick(texts);
    case U: {
        const id = uuid();
        return variant % 2 ? id.toUpperCase() : id;
    }
    case I: return pick(integers);
    case B64: return Buffer.from(Array.from({ length: Math.floor(random() * 40) }, () => Math.floor(random() * 256))).toString("base64");
    }
    throw new Error("no writer for " + type);
}

function shuffle(list) {
    for (let i = list.length - 1; i > 0; --i) {
        const j = Math.floor(random() * (i + 1));
        [list[i], list[j]] = [list[j], list[i]];
    }
    return list;
}

function writeClient(kind, fields, variant) {
    const canonical = { t: kind };
    const entries = [];
    for (const [key, type] of Object.entries(fields)) {
        if (type.opt) {
            const form = variant % 3; // 0 present, 1 null, 2 missing
            if (form === 0) {
                const v = makeValue(type.opt, variant);
                entries.push([key, v]);
                canonical[key] = v;
            } else if (form === 1) {
                entries.push([key, null]);
            }
            continue;
        }
        const v = makeValue(type, variant);
        entries.push([key, v]);
        canonical[key] = type === U ? v.toUpperCase() : v;
    }
    if (variant === 0) entries.push(["extra", { ignored: [1, 2] }]);
    shuffle(entries);
    if (variant === 1) entries.push(["t", kind]);
    else entries.splice(Math.floor(random() * (entries.length + 1)), 0, ["t", kind]);
    let wire = JSON.stringify(Object.fromEntries(entries));
    // A solidus occurs only inside strings, so escaping every one is safe;
    // likewise for non-ASCII text.
    if (variant === 2) wire = wire.replaceAll("/", "\\/");
    if (variant === 3) wire = wire.replace(/[\u0080-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
    return { wire, canonical };
}

// ---- the phone's check of what the computer writes ----

const uuidForm = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;
const base64Form = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function typeProblem(type, value, where) {
    if (typeof type === "object" && type.array) {
        if (!Array.isArray(value)) return `${where}: not an array`;
        for (let i = 0; i < value.length; ++i) {
            const p = records[type.array]
                ? objectProblem(records[type.array], value[i], `${where}[${i}]`)
                : typeProblem(type.array, value[i], `${where}[${i}]`);
            if (p) return p;
        }
        return null;
    }
    switch (type) {
    case S: return typeof value === "string" ? null : `${where}: not a string`;
    case U: return typeof value === "string" && uuidForm.test(value) ? null : `${where}: not an upper-case UUID`;
    case I: return Number.isInteger(value) ? null : `${where}: not an integer`;
    case N: return typeof value === "number" && Number.isFinite(value) ? null : `${where}: not a number`;
    case B: return typeof value === "boolean" ? null : `${where}: not a boolean`;
    case B64: return typeof value === "string" && base64Form.test(value) ? null : `${where}: not standard Base64`;
    }
    return `${where}: unknown type`;
}

function objectProblem(fields, object, where) {
    if (typeof object !== "object" || object === null || Array.isArray(object)) return `${where}: not an object`;
    for (const key of Object.keys(object)) {
        if (key !== "t" && !(key in fields)) return `${where}.${key}: not a key of this kind`;
    }
    for (const [key, type] of Object.entries(fields)) {
        const here = where ? `${where}.${key}` : key;
        if (type.nullable) {
            if (!(key in object)) return `${here}: missing (written as null when absent)`;
            if (object[key] === null) continue;
            const p = typeProblem(type.nullable, object[key], here);
            if (p) return p;
            continue;
        }
        if (type.opt) {
            if (!(key in object)) continue;
            if (object[key] === null) return `${here}: null (an absent optional is left out)`;
            const p = typeProblem(type.opt, object[key], here);
            if (p) return p;
            continue;
        }
        if (!(key in object)) return `${here}: missing`;
        const p = typeProblem(type, object[key], here);
        if (p) return p;
    }
    return null;
}

// White space outside strings is not compact output.
function compactProblem(text) {
    let inString = false;
    for (let i = 0; i < text.length; ++i) {
        const c = text[i];
        if (inString) {
            if (c === "\\") ++i;
            else if (c === '"') inString = false;
        } else if (c === '"') {
            inString = true;
        } else if (" \t\r\n".includes(c)) {
            return `white space at ${i}`;
        }
    }
    return null;
}

function checkServer(line) {
    let frame;
    try {
        frame = JSON.parse(line);
    } catch (e) {
        return { problem: "not JSON: " + e.message };
    }
    if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return { problem: "not an object" };
    if (typeof frame.t !== "string" || !(frame.t in serverKinds)) return { problem: `unknown kind ${frame.t}` };
    const p = compactProblem(line) ?? objectProblem(serverKinds[frame.t], frame, "");
    return { kind: frame.t, problem: p };
}

const mode = process.argv[2];
if (mode === "client") {
    const out = [];
    for (const [kind, fields] of Object.entries(clientKinds)) {
        for (let variant = 0; variant < 6; ++variant) out.push(JSON.stringify(writeClient(kind, fields, variant)));
    }
    process.stdout.write(out.join("\n") + "\n");
} else if (mode === "server") {
    const lines = fs.readFileSync(0, "utf8").split("\n").filter((l) => l.length > 0);
    const kinds = new Set();
    const failures = [];
    lines.forEach((line, i) => {
        const r = checkServer(line);
        if (r.kind) kinds.add(r.kind);
        if (r.problem) failures.push({ line: i, problem: r.problem });
    });
    process.stdout.write(JSON.stringify({ checked: lines.length, kinds: [...kinds].sort(), failures }) + "\n");
} else {
    process.stderr.write("usage: phone-frames.mjs client | server\n");
    process.exit(2);
}
