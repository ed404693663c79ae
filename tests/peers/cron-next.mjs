// The fire times npm `cron-parser` gives, for cross-checking our own cron
// matcher. Reads one JSON case a line on standard input:
//   {"expr": "0 9 * * 1-5", "tz": "Europe/Istanbul", "after": 1741330800000, "count": 20}
// and prints one JSON line per case: {"times": [ms, ...]} or {"error": "..."}.
import { createInterface } from "node:readline";
import cronParser from "cron-parser";

const { CronExpressionParser } = cronParser;
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
for await (const line of lines) {
  if (!line.trim()) continue;
  const c = JSON.parse(line);
  try {
    const it = CronExpressionParser.parse(c.expr, { currentDate: new Date(c.after), tz: c.tz });
    const times = [];
    for (let i = 0; i < c.count; i++) times.push(it.next().getTime());
    out.push(JSON.stringify({ times }));
  } catch (e) {
    out.push(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
}
process.stdout.write(out.join("\n") + "\n");
