// A scripted Agent Client Protocol agent built on the official SDK, so every
// message the application sends is checked against the protocol's schema.
//
// ACP_SCRIPT names a JSON file that says what the agent does (see below);
// ACP_LOG names a file that receives one JSON line per thing the agent saw:
//   {"event":"request","method":...,"params":...}   a request of the client
//   {"event":"response","method":...}               its answer went out
//   {"event":"notification","method":...,"params":...}
//   {"event":"result","as":name,"result":...} / {"event":"error","as":name,"error":{code,message}}
//       the client's answer to a request the agent made
//
// Script members (all optional):
//   initialize: {delayMs, hang, error:{code,message}, exit:code}
//   newSession: {sessionId, modes, models, error, delayMs}
//   loadSession: {error, modes, models, replay:[steps]}
//   prompts: [{steps:[...], stopReason, error:{code,message}, delayMs}]   one per prompt, last repeats
//   list: [ListSessionsResponse, ...]   one per call, the last repeats; {error} fails that call
//   setMode / setModel: {error}
//   onStart: [steps]   run once the connection is up, before any request
// Steps: {update:U} | {raw:message} | {rawLine:"text"} | {request:{method,params,as,cancelAfterMs}} |
//   {sleepMs:n} | {waitCancel:true} | {exit:code} | {hang:true} | {bigText:bytes} | {stderr:"line"} |
//   {burst:{count,text}}   (count message chunks in one write) | {parallel:[[steps], [steps]]}
// Strings "$name" inside request params are replaced by a value saved earlier
// with {request:{..., save:{name:"resultKey"}}}.
import * as acp from "@agentclientprotocol/sdk";
import fs from "node:fs";
import { Readable } from "node:stream";

const script = process.env.ACP_SCRIPT ? JSON.parse(fs.readFileSync(process.env.ACP_SCRIPT, "utf8")) : {};
const logPath = process.env.ACP_LOG;
const log = (entry) => {
    if (logPath) fs.appendFileSync(logPath, JSON.stringify({ ...entry, t: Date.now() }) + "\n");
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const vars = {};
let promptIndex = 0;
let listIndex = 0;
let cancelWaiters = [];
let currentSession = script.newSession?.sessionId ?? "sess-1";

const fail = (e) => new acp.RequestError(e.code ?? -32603, e.message ?? "failed", e.data);

function substitute(value) {
    let text = JSON.stringify(value ?? {});
    for (const [k, v] of Object.entries(vars)) text = text.split(JSON.stringify("$" + k)).join(JSON.stringify(v));
    return JSON.parse(text);
}

// The SDK's messages and the raw lines share one ordered writer that waits
// for the pipe to drain, so a slow reader never reorders or loses lines.
let writing = Promise.resolve();
function writeRaw(bytes) {
    writing = writing.then(() => new Promise((resolve) => {
        if (process.stdout.write(bytes)) resolve();
        else process.stdout.once("drain", resolve);
    }));
    return writing;
}

async function runSteps(steps, client, signal) {
    for (const step of steps ?? []) {
        if (step.update) {
            await client.notify("session/update", { sessionId: currentSession, update: step.update });
        } else if (step.raw) {
            const msg = step.raw.jsonrpc ? step.raw
                : { jsonrpc: "2.0", method: "session/update", params: { sessionId: currentSession, update: step.raw } };
            await writeRaw(JSON.stringify(msg) + "\n");
        } else if (step.rawLine !== undefined) {
            await writeRaw(step.rawLine + "\n");
        } else if (step.bigText) {
            const text = "x".repeat(step.bigText);
            await writeRaw(JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: {
                sessionId: currentSession,
                update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
            } }) + "\n");
        } else if (step.burst) {
            let lines = "";
            for (let i = 0; i < step.burst.count; i++) {
                lines += JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: {
                    sessionId: currentSession,
                    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `${step.burst.text ?? ""}${i};` } },
                } }) + "\n";
            }
            await writeRaw(lines);
        } else if (step.request) {
            const r = step.request;
            const params = substitute({ sessionId: currentSession, ...r.params });
            // cancelAfterMs: the agent withdraws the request ($/cancel_request)
            // after that long and still waits for the client's answer.
            const options = {};
            if (r.cancelAfterMs !== undefined) {
                const withdraw = new AbortController();
                setTimeout(() => withdraw.abort(), r.cancelAfterMs);
                options.cancellationSignal = withdraw.signal;
            }
            try {
                const result = await client.request(r.method, params, options);
                log({ event: "result", as: r.as ?? r.method, result: result ?? null });
                for (const [name, key] of Object.entries(r.save ?? {})) vars[name] = result?.[key];
            } catch (e) {
                log({ event: "error", as: r.as ?? r.method, error: { code: e.code, message: e.message } });
            }
        } else if (step.parallel) {
            await Promise.all(step.parallel.map((branch) => runSteps(branch, client, signal)));
        } else if (step.sleepMs) {
            await sleep(step.sleepMs);
        } else if (step.waitCancel) {
            await new Promise((resolve) => {
                cancelWaiters.push(resolve);
                signal?.addEventListener?.("abort", resolve);
            });
        } else if (step.stderr !== undefined) {
            await new Promise((resolve) => process.stderr.write(step.stderr + "\n", resolve));
        } else if (step.exit !== undefined) {
            process.exit(step.exit);
        } else if (step.hang) {
            await new Promise(() => {});
        }
    }
}

function received(method, params) {
    log({ event: "request", method, params });
}

const app = acp.agent({ name: "scripted-agent" })
    .onRequest(acp.methods.agent.initialize, async ({ params }) => {
        received("initialize", params);
        const s = script.initialize ?? {};
        if (s.exit !== undefined) process.exit(s.exit);
        if (s.hang) await new Promise(() => {});
        if (s.delayMs) await sleep(s.delayMs);
        if (s.error) throw fail(s.error);
        return {
            protocolVersion: acp.PROTOCOL_VERSION,
            agentCapabilities: { loadSession: true },
            authMethods: [],
        };
    })
    .onRequest(acp.methods.agent.session.new, async ({ params }) => {
        received("session/new", params);
        const s = script.newSession ?? {};
        if (s.delayMs) await sleep(s.delayMs);
        if (s.error) throw fail(s.error);
        const response = { sessionId: currentSession };
        if (s.modes) response.modes = s.modes;
        if (s.models) response.models = s.models;
        return response;
    })
    .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
        received("session/load", params);
        const s = script.loadSession ?? {};
        if (s.error) throw fail(s.error);
        currentSession = params.sessionId;
        await runSteps(s.replay, client);
        const response = {};
        if (s.modes) response.modes = s.modes;
        if (s.models) response.models = s.models;
        return response;
    })
    .onRequest(acp.methods.agent.session.prompt, async ({ params, client, signal }) => {
        received("session/prompt", params);
        const prompts = script.prompts ?? [{}];
        const p = prompts[Math.min(promptIndex, prompts.length - 1)];
        promptIndex++;
        await runSteps(p.steps, client, signal);
        if (p.delayMs) await sleep(p.delayMs);
        log({ event: "response", method: "session/prompt", index: promptIndex });
        if (p.error) throw fail(p.error);
        return { stopReason: p.stopReason ?? "end_turn" };
    })
    .onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
        log({ event: "notification", method: "session/cancel", params });
        const waiters = cancelWaiters;
        cancelWaiters = [];
        for (const w of waiters) w();
    })
    .onRequest(acp.methods.agent.session.setMode, async ({ params }) => {
        received("session/set_mode", params);
        if (script.setMode?.error) throw fail(script.setMode.error);
        return {};
    })
    .onRequest("session/set_model", (p) => {
        if (typeof p?.sessionId !== "string" || typeof p?.modelId !== "string") {
            throw acp.RequestError.invalidParams(p, "sessionId and modelId must be text");
        }
        return p;
    }, async ({ params }) => {
        received("session/set_model", params);
        if (script.setModel?.error) throw fail(script.setModel.error);
        return {};
    })
    .onRequest(acp.methods.agent.session.list, async ({ params }) => {
        received("session/list", params);
        const answers = script.list ?? [{ sessions: [] }];
        const a = answers[Math.min(listIndex, answers.length - 1)];
        listIndex++;
        if (a.error) throw fail(a.error);
        return a;
    });

const output = new WritableStream({ write: (chunk) => writeRaw(chunk) });
const input = Readable.toWeb(process.stdin);
const connection = app.connect(acp.ndJsonStream(output, input));
if (script.onStart) {
    runSteps(script.onStart, connection.client).catch((e) => log({ event: "failure", message: String(e) }));
}
connection.closed.then(() => process.exit(0));
