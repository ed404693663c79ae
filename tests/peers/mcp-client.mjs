// An MCP client built on @modelcontextprotocol/sdk that starts a stdio
// server the way agent programs do (the SDK's trimmed environment plus the
// entry's own) and runs a plan against it.
//
//   node mcp-client.mjs PLAN.json
//
// PLAN: { "command": "/path", "args": [...], "env": {...},
//         "steps": [ {"call": "snapshot", "arguments": {...}, "save": "outline"},
//                    {"call": "click", "arguments": {"ref": "{ref:Press me}"}}, {"ping": true}, ... ] }
// A "{ref:LABEL}" inside an argument becomes the ref of the first line of the
// latest text result that holds LABEL. Prints one JSON line: the server's
// name, version and instructions, the tool list and each step's result.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const transport = new StdioClientTransport({ command: plan.command, args: plan.args ?? [], env: plan.env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (d) => (stderr += d));
const client = new Client({ name: "tarnwell-test", version: "1.0.0" });
const report = { steps: [] };
let lastText = "";

function resolve(value) {
  if (typeof value === "string") {
    return value.replace(/\{ref:([^}]*)\}/g, (_, label) => {
      const line = lastText.split("\n").find((l) => l.includes(label) && /\[ref=e\d+\]/.test(l));
      if (!line) throw new Error(`no ref for ${label} in: ${lastText}`);
      return line.match(/\[ref=(e\d+)\]/)[1];
    });
  }
  if (Array.isArray(value)) return value.map(resolve);
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolve(v)]));
  return value;
}

try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions();
  report.tools = (await client.listTools()).tools;
  for (const step of plan.steps ?? []) {
    if (step.ping) {
      report.steps.push({ ping: await client.ping() });
      continue;
    }
    const result = await client.callTool({ name: step.call, arguments: resolve(step.arguments ?? {}) }, undefined, {
      timeout: 120000,
    });
    const item = result.content?.[0] ?? {};
    if (item.type === "text") lastText = item.text;
    report.steps.push(result);
  }
  await client.close();
} catch (e) {
  report.error = String(e?.stack ?? e);
}
report.stderr = stderr;
process.stdout.write(JSON.stringify(report) + "\n");
process.exit(0);
