// A small Agent Client Protocol agent built on the real SDK, for the driver
// tests. What a prompt does is chosen by its text:
//   "hello"          streams a thought and a two-chunk answer, reports cost and usage
//   "tool"           runs a shell tool call that asks permission, then reports the chosen option
//   "fs"             asks the client to read a file and reports the error it got
//   "wait"           asks permission and waits for the cancel, then stops as cancelled
//   "ignore-cancel"  never answers the prompt
//   "crash"          writes to standard error and exits with status 3 mid-turn
//   "echo"           answers with the prompt it received, as JSON
// The last paragraph of the first text block chooses.
// Every request the agent receives is also logged to standard error as
// "got <method> <params JSON>".
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk/unstable";

const sessions = new Map();
let cancelled = () => {};
let costSoFar = 0.5;

function log(method, params) {
  process.stderr.write(`got ${method} ${JSON.stringify(params)}\n`);
}

async function update(ctx, sessionId, u) {
  await ctx.client.notify(acp.methods.client.session.update, { sessionId, update: u });
}

function text(t, messageId) {
  const u = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } };
  if (messageId) u.messageId = messageId;
  return u;
}

const configOptions = (model) => [
  {
    id: "model",
    name: "Model",
    category: "model",
    type: "select",
    currentValue: model,
    options: [
      { group: "main", name: "Main", options: [{ value: "smart", name: "Smart" }, { value: "fast", name: "Fast" }] },
      { value: "tiny", name: "Tiny" },
    ],
  },
  {
    id: "effort",
    name: "Effort",
    category: "thought_level",
    type: "select",
    currentValue: "medium",
    options: [{ value: "low", name: "Low" }, { value: "medium", name: "Medium" }, { value: "high", name: "High" }],
  },
];

const app = acp
  .agent({ name: "acp-test-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    log("initialize", params);
    return {
      protocolVersion: 1,
      agentInfo: { name: "test-agent", title: "Test Agent", version: "0.1.0" },
      agentCapabilities: { loadSession: true, promptCapabilities: { image: true } },
      authMethods: [],
    };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    log("session/new", params);
    const id = `s-${sessions.size + 1}`;
    sessions.set(id, { model: "smart" });
    return { sessionId: id, configOptions: configOptions("smart") };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    log("session/load", params);
    if (params.sessionId !== "old-1") throw acp.RequestError.resourceNotFound(params.sessionId);
    sessions.set(params.sessionId, { model: "smart" });
    // Replays the old conversation; the client already has it.
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: text("replayed answer", "old"),
    });
    return { configOptions: configOptions("smart") };
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    log("session/set_config_option", params);
    const s = sessions.get(params.sessionId);
    if (!s) throw acp.RequestError.resourceNotFound(params.sessionId);
    if (params.configId === "model") s.model = params.value;
    return { configOptions: configOptions(s.model) };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log("session/cancel", params);
    cancelled();
  })
  .onRequest(acp.methods.agent.session.prompt, async (ctx) => {
    const { params } = ctx;
    log("session/prompt", params);
    const sid = params.sessionId;
    const first = params.prompt[0];
    // Start instructions come before the text, separated by an empty line.
    const what = first && first.type === "text" ? first.text.split("\n\n").pop() : "";
    switch (what) {
      case "hello": {
        await update(ctx, sid, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } });
        await update(ctx, sid, text("Hel", "m1"));
        await update(ctx, sid, text("lo", "m1"));
        await update(ctx, sid, {
          sessionUpdate: "plan",
          entries: [
            { content: "say hello", priority: "high", status: "completed" },
            { content: "wave", priority: "low", status: "pending" },
          ],
        });
        costSoFar += 0.12;
        await update(ctx, sid, { sessionUpdate: "usage_update", used: 100, size: 1000, cost: { amount: costSoFar, currency: "USD" } });
        return { stopReason: "end_turn", usage: { inputTokens: 1200, outputTokens: 300, totalTokens: 1500 } };
      }
      case "tool": {
        await update(ctx, sid, {
          sessionUpdate: "tool_call",
          toolCallId: "t1",
          title: "Run git status",
          kind: "execute",
          status: "pending",
          rawInput: { command: ["git", "status"] },
        });
        const answer = await ctx.client.request(acp.methods.client.session.requestPermission, {
          sessionId: sid,
          toolCall: { toolCallId: "t1", title: "Run git status", kind: "execute" },
          options: [
            { optionId: "yes", name: "Allow", kind: "allow_once" },
            { optionId: "always", name: "Always", kind: "allow_always" },
            { optionId: "no", name: "Reject", kind: "reject_once" },
          ],
        });
        const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
        await update(ctx, sid, {
          sessionUpdate: "tool_call_update",
          toolCallId: "t1",
          status: chosen === "no" ? "failed" : "completed",
          content: [{ type: "content", content: { type: "text", text: "On branch main" } }],
          rawOutput: { exitCode: chosen === "no" ? 1 : 0 },
        });
        await update(ctx, sid, text(`chose ${chosen}`));
        return { stopReason: "end_turn" };
      }
      case "fs": {
        let report;
        try {
          await ctx.client.request(acp.methods.client.fs.readTextFile, { sessionId: sid, path: "/etc/hostname" });
          report = "read succeeded";
        } catch (e) {
          report = `refused ${e.code} ${e.message}`;
        }
        await update(ctx, sid, text(report));
        return { stopReason: "end_turn" };
      }
      case "wait": {
        const gotCancel = new Promise((resolve) => {
          cancelled = resolve;
        });
        const asked = ctx.client.request(acp.methods.client.session.requestPermission, {
          sessionId: sid,
          toolCall: { toolCallId: "t9", title: "Delete the build folder", kind: "delete" },
          options: [{ optionId: "ok", name: "Allow", kind: "allow_once" }],
        });
        const answer = await asked;
        await gotCancel;
        process.stderr.write(`permission outcome ${answer.outcome.outcome}\n`);
        return { stopReason: "cancelled" };
      }
      case "ignore-cancel":
        return new Promise(() => {});
      case "crash":
        await update(ctx, sid, text("about to crash"));
        process.stderr.write("boom\n");
        process.exit(3);
        break;
      default:
        await update(ctx, sid, text(JSON.stringify(params.prompt)));
        return { stopReason: what === "long" ? "max_tokens" : "end_turn" };
    }
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
