// The conversation's DOM drawn by two panels, compared byte for byte: a
// change that only moves the cost of drawing must leave what the page holds
// as it was. Each binary serves its own panel to chromium; its /ws is the
// same stand-in (playwright's WebSocket route) holding one agent with 136
// items of every kind the panel draws (every tool detail and status, open
// and closed cards, streaming texts, control characters, long lists of tool
// calls), answering one subscription (and any later one with nothing new).
// Once every item is drawn the list is compared, then again after the same
// events (a streamed message, a call that finishes, a card that closes, a
// new item, a tool group closed by a click).
//   node web_dom_compare.mjs BEFORE_TARNWELL AFTER_TARNWELL
// Exit 0 the same, 1 different (both lists written to /tmp), 77 skipped.
import fs from 'node:fs';
import { Daemon, check, launch, until } from '../web/tests/panel_rig.mjs';

const [before, after] = process.argv.slice(2);
const AGENT = 'agent-dom';
const PASSWORD = 'dom password';
const odd = 'a\x1bb\x1fc\x1ed\x00e <b>&amp; ş𝄞';

function kinds(n) {
  const shell = (status, extra = {}) => ({
    type: 'tool_call', call_id: `c${n}`, name: 'Bash', status,
    detail: { type: 'shell', command: `ls ${n} ${odd}`, output: status === 'running' ? '' : `${n}\n${odd}`, exit_code: status === 'completed' ? 0 : status === 'failed' ? 2 : null },
    ...extra,
  });
  const tool = (detail, status = 'completed', extra = {}) => ({ type: 'tool_call', call_id: `c${n}`, name: detail.type, status, detail, ...extra });
  const md = [
    `Yanıt **${n}** ve \`kod\`, [bağ](https://example.com/${n}) ve dipnot[^a].\n\n[^a]: not ${n}`,
    `# Başlık ${n}\n\n- bir\n- [ ] iki\n- [x] üç\n\n| a | b |\n|---|--:|\n| 1 | ${n} |\n\n\`\`\`js\nlet a = ${n};\n\`\`\`\n\n> alıntı ~~silik~~`,
    `<script>alert(${n})</script> ${odd}\n\n1. bir\n2. iki\n\n![resim](https://example.com/r.png) <https://example.com>`,
  ];
  return [
    { type: 'user_message', text: `İstek ${n} ${odd}`, image_count: 0, source: null },
    { type: 'user_message', text: `Rutin ${n}`, image_count: 2, source: 'job:j1' },
    { type: 'assistant_message', text: md[n % 3], streaming: false },
    { type: 'assistant_message', text: `Yazılıyor ${n}\n\n- madde`, streaming: n % 2 === 0 },
    { type: 'reasoning', text: `Düşünce ${n} ${odd}`, streaming: n % 2 === 1 },
    shell('completed'), shell('running'), shell('failed', { error: `hata ${odd}` }),
    tool({ type: 'read', path: `/tmp/${n}.txt` }),
    tool({ type: 'edit', path: `/tmp/${n}.c`, diff: `--- a\n+++ b\n@@ -1,2 +1,2 @@\n-eski ${n}\n+yeni ${odd}\n \n bağlam` }),
    tool({ type: 'write', path: `/tmp/w${n}`, preview: `önizleme ${n}` }, 'running'),
    tool({ type: 'search', query: `ara ${n}`, tool: 'Grep' }),
    tool({ type: 'fetch', url: `https://example.com/${n}` }, 'failed', { error: 'erişilemedi' }),
    tool({ type: 'sub_agent', description: `alt görev ${n}`, result: `sonuç ${n}` }),
    tool({ type: 'mcp', server: 'srv', tool: `t${n}`, input: '{"a":1}', output: odd }),
    tool({ type: 'plan', text: `1. adım ${n}\n2. **adım**` }),
    tool({ type: 'other', input: `girdi ${n}`, output: null }),
    { type: 'todo', items: [{ text: `yap ${n}`, status: 'pending' }, { text: odd, status: 'in_progress' }, { text: 'bitti', status: 'completed' }] },
    { type: 'permission', request_id: `r${n}`, kind: 'permission', tool_name: 'Bash', title: `ls ${n}`, digest: 'd', detail: { type: 'shell', command: `rm ${n}` }, resolution: null },
    { type: 'permission', request_id: `rc${n}`, kind: 'permission', tool_name: 'Read', title: `/etc/${n}`, digest: 'd', detail: { type: 'read', path: `/etc/${n}` }, resolution: { decision: { decision: 'allow' }, by: 'panel' } },
    { type: 'permission', request_id: `rp${n}`, kind: 'plan', tool_name: 'ExitPlanMode', title: 'plan', digest: 'd', detail: { type: 'plan', text: `- plan ${n}` }, resolution: n % 2 ? null : { decision: { decision: 'deny' }, by: 'phone' } },
    { type: 'permission', request_id: `rq${n}`, kind: 'question', tool_name: 'AskUserQuestion', title: 'soru', digest: 'd', detail: { type: 'other' },
      questions: [{ question: `Hangisi ${n}?`, multi_select: false, options: [{ label: 'A' }, { label: 'B' }] }, { question: 'Çoklu?', multi_select: true, options: [{ label: 'x' }] }], resolution: null },
    { type: 'turn_ended', outcome: 'completed', duration_ms: 1234 * n },
    { type: 'turn_ended', outcome: 'failed', error: `bitmedi ${odd}` },
    { type: 'error', message: `hata ${n} ${odd}` },
    { type: 'notice', level: 'warning', code: 'rate_limited', text: `yavaş ${n}` },
    { type: 'notice', level: 'info', code: 'other', text: odd },
  ];
}

// 136 items: every kind above four times, the tool calls in runs of one to
// several (groups), then a few more calls and messages.
function items() {
  const out = [];
  for (let round = 0; round < 4; ++round) for (const kind of kinds(round)) out.push(kind);
  for (let k = 0; out.length < 136; ++k) out.push(kinds(10 + k)[k % 2 ? 5 : 2]);
  return out.map((kind, k) => ({ id: k === 7 ? `id ${odd}` : `i${k + 1}`, agent_id: AGENT, seq: k + 1, pos: k + 1, turn_id: null, created_at: 0, updated_at: 0, kind }));
}

async function draw(browser, exe) {
  const daemon = new Daemon(exe);
  await daemon.start();
  try {
    daemon.setPassword(PASSWORD);
    const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
    const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
    check(r.status() === 204, `login answered ${r.status()}`);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const all = items();
    let socket;
    let subscribed = 0;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      socket = ws;
      ws.onMessage((text) => {
        const f = JSON.parse(text);
        const reply = (result) => ws.send(JSON.stringify({ kind: 'response', id: f.id, result }));
        if (f.method === 'agents.list') {
          reply([{ id: AGENT, provider: 'claude', title: 'DOM', cwd: '/tmp', mode: 'ask', status: 'running', created_at: 0, updated_at: 0, queued: [] }]);
        } else if (f.method === 'timeline.subscribe') {
          reply({ agent_id: AGENT, items: subscribed++ ? [] : all, max_seq: all.length, has_older: false, has_newer: false });
        } else {
          reply(f.method === 'providers.list' ? [] : {});
        }
      });
    });
    await page.goto(`${daemon.base}/chat/${AGENT}`);
    const drawn = () => until('every item drawn', async () => (await page.locator('.items .item').count()) === all.length + 1 &&
      (await page.locator('.items .item:empty').count()) === 0, 30000);
    const list = () => page.evaluate(() => document.querySelector('.timeline').outerHTML);
    const event = (e) => socket.send(JSON.stringify({ kind: 'event', event: { agent_id: AGENT, ...e } }));
    // One more item, streaming, so that both pages hold 137 before the first look.
    const live = { id: 'live', agent_id: AGENT, seq: 200, pos: 200, turn_id: null, created_at: 0, updated_at: 0, kind: { type: 'assistant_message', text: '', streaming: true } };
    await page.locator('.item[data-item="i136"]').waitFor({ state: 'attached' });
    event({ type: 'timeline', items: [live] });
    await drawn();
    const first = await list();
    let offset = 0;
    for (const piece of ['Bir', ' iki\n\n- a', '\n- b\n\n```\nkod', '\n```\n\nson']) {
      event({ type: 'text_delta', item_id: 'live', seq: 200, offset, delta: piece });
      offset += Buffer.byteLength(piece);
    }
    await until('the streamed text', async () => (await page.locator('.item[data-item="live"] .message-body').textContent()).includes('son'));
    const done = (k, kind, seq) => ({ ...all[k], seq, kind });
    event({ type: 'timeline', items: [done(6, { ...all[6].kind, status: 'completed', detail: { ...all[6].kind.detail, output: 'bitti', exit_code: 0 } }, 201),
      done(18, { ...all[18].kind, resolution: { decision: { decision: 'deny' }, by: 'panel' } }, 202),
      { ...live, id: 'more', seq: 203, pos: 203, kind: { type: 'notice', level: 'info', code: 'other', text: 'yeni' } }] });
    await page.locator('.item[data-item="more"]').waitFor({ state: 'attached' });
    await page.locator('.tool-group > summary').first().click();
    await until('the group closed', () => page.evaluate(() => !document.querySelector('.tool-group').open));
    const second = await list();
    check(problems.length === 0, problems.join('\n'));
    await context.close();
    return [first, second];
  } finally {
    await daemon.stop().catch(() => {});
    daemon.cleanup();
  }
}

let browser;
try {
  browser = await launch();
  const a = await draw(browser, before);
  const b = await draw(browser, after);
  let same = true;
  if (process.env.DOM_OUT) a.forEach((html, k) => fs.writeFileSync(`${process.env.DOM_OUT}_${k}.html`, html));
  ['drawn', 'after the events'].forEach((what, k) => {
    if (a[k] === b[k]) {
      console.log(`web_dom_compare/${what.replace(/ /g, '_')} same bytes=${a[k].length}`);
      return;
    }
    same = false;
    fs.writeFileSync(`/tmp/web_dom_before_${k}.html`, a[k]);
    fs.writeFileSync(`/tmp/web_dom_after_${k}.html`, b[k]);
    let at = 0;
    while (a[k][at] === b[k][at]) ++at;
    console.log(`web_dom_compare/${what.replace(/ /g, '_')} DIFFERENT at ${at}: ${JSON.stringify(a[k].slice(at - 80, at + 80))} vs ${JSON.stringify(b[k].slice(at - 80, at + 80))}`);
  });
  process.exitCode = same ? 0 : 1;
} catch (e) {
  console.error(`web_dom_compare: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
}
