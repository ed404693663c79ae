// The conversation's timeline drawn in place, in Debian's chromium driven by
// playwright-core: the page is the real panel from a real daemon, its /ws a
// stand-in (playwright's WebSocket route) that holds one agent and plays
// the daemon's side of its timeline. Every element drawn for an item is
// marked; the case then streams Markdown into a message, loads an older
// page (long enough that part of it is drawn after it is placed) whose
// tool calls join the first group, redraws one tool call and finishes the
// message, and checks after each step that only the nodes of what changed
// were replaced, that the streamed message always shows what a whole
// render of its text shows while its earlier blocks keep their nodes, and
// at the end that the list equals the one a fresh page draws from the same
// items. The case `texts` draws texts and ids holding control characters;
// `subscribe_once` checks that a page loading a conversation subscribes once.
//   node browser_timeline.mjs TARNWELL_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium or playwright-core missing).
import { Daemon, check, pausedClock, runCase, until } from './panel_rig.mjs';

const [exe, caseName] = process.argv.slice(2);
const PASSWORD = 'timeline password';
const AGENT = 'agent-timeline';

function item(n, kind) {
  return { id: `i${n}`, agent_id: AGENT, seq: n, pos: n, turn_id: null, created_at: 0, updated_at: 0, kind };
}
const user = (n) => item(n, { type: 'user_message', text: `İstek ${n}`, image_count: 0, source: null });
const answer = (n) => item(n, { type: 'assistant_message', text: `Yanıt **${n}**[^a]\n\n[^a]: not ${n}`, streaming: false });
const tool = (n, status = 'completed') => item(n, {
  type: 'tool_call', call_id: `c${n}`, name: 'Bash', status,
  detail: { type: 'shell', command: `echo ${n}`, output: status === 'completed' ? `${n}\n` : '', exit_code: status === 'completed' ? 0 : null },
});

// The streamed message: each piece changes its Markdown in another way (a
// growing paragraph, a list, a fence left open, a table, a link whose
// reference comes later, a footnote).
const PIECES = ['Plan', 'ı yazıyorum', ':\n\n', '- bir', '\n- iki', '\n\n```js\nlet a', ' = 1;', '\n```\n\n',
  '| a | b |\n|---|--:|\n', '| 1 | 2 |', '\n\nBkz. [belge]', ' ve not[^n].', '\n\n[belge]: https://example.com/d',
  '\n\n[^n]: Dipnot.', '\n\nSon **söz'];

const cases = {
  async stream(browser, daemon) {
    daemon.setPassword(PASSWORD);
    const context = await browser.newContext();
    const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
    check(r.status() === 204, `login answered ${r.status()}`);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    await page.addInitScript(() => addEventListener('tarnwell-started', (e) => { window.__tw = e.detail.wasm; }));

    // The daemon's side: items 1-49 older, 50-69 the first page, 70 streaming.
    const older = [];
    for (let n = 1; n <= 40; ++n) older.push(n % 2 ? user(n) : answer(n));
    older.push(user(41), answer(42), user(43), tool(44), tool(45), answer(46), user(47), tool(48), tool(49));
    const page1 = [tool(50), tool(51), answer(52), user(53), tool(54), tool(55, 'running'), tool(56), answer(57)];
    for (let n = 58; n < 70; ++n) page1.push(n % 3 === 0 ? user(n) : n % 3 === 1 ? tool(n) : answer(n));
    page1.push(item(70, { type: 'assistant_message', text: '', streaming: true }));
    const held = new Map([...older, ...page1].map((i) => [i.id, i]));
    let socket;
    let everything = false;  // for the fresh page at the end
    await page.routeWebSocket(/\/ws$/, (ws) => {
      socket = ws;
      ws.onMessage((text) => {
        const f = JSON.parse(text);
        const reply = (result) => ws.send(JSON.stringify({ kind: 'response', id: f.id, result }));
        const all = () => [...held.values()].sort((a, b) => a.pos - b.pos);
        if (f.method === 'agents.list') {
          reply([{ id: AGENT, provider: 'claude', title: 'Zaman çizelgesi', cwd: '/tmp', mode: 'ask', status: 'running', created_at: 0, updated_at: 0, queued: [] }]);
        } else if (f.method === 'timeline.subscribe') {
          // The newest page (what came after `after_seq` when given: the
          // panel subscribes again once the line is open), or everything.
          const after = f.params.after_seq;
          const items = all().filter((i) => (after === undefined ? everything || i.pos >= 50 : i.seq > after));
          const max = Math.max(0, ...all().map((i) => i.seq));
          reply({ agent_id: AGENT, items, max_seq: max, has_older: after === undefined && !everything, has_newer: false });
        } else if (f.method === 'timeline.fetch' && f.params.before_pos === 50) {
          reply({ agent_id: AGENT, items: older, max_seq: 70, has_older: false, has_newer: false });
        } else {
          reply(f.method === 'providers.list' ? [] : {});
        }
      });
    });
    await page.goto(`${daemon.base}/chat/${AGENT}`);
    await page.locator('.item[data-item="i70"]').waitFor({ state: 'attached' });
    await until('the module', () => page.evaluate(() => !!window.__tw));

    // Marks every element of the list; answers the ones that lost their
    // mark (drawn anew) and the marked ones that left the page.
    const mark = () => page.evaluate(() => {
      window.__marked = [...document.querySelectorAll('.items, .items *')];
      window.__marked.forEach((e) => { e.__mark = true; });
    });
    const changed = () => page.evaluate(() => ({
      fresh: [...document.querySelectorAll('.items .item, .items .tool-group')].filter((e) => !e.__mark)
        .map((e) => e.dataset.item || `group:${e.querySelector('.item').dataset.item}`),
      gone: window.__marked.filter((e) => !e.isConnected && (e.matches('.item') || e.matches('.tool-group')))
        .map((e) => e.dataset.item || 'group'),
    }));
    const same = (what, got, fresh, gone = fresh) => {
      check(JSON.stringify(got.fresh) === JSON.stringify(fresh) && JSON.stringify(got.gone.sort()) === JSON.stringify(gone.slice().sort()),
        `${what}: drawn anew ${JSON.stringify(got.fresh)}, gone ${JSON.stringify(got.gone)}`);
    };
    // The list without the per-view footnote prefixes.
    const html = (sel) => page.evaluate((s) => document.querySelector(s).innerHTML.replace(/md\d+-/g, 'md-'), sel);
    const whole = (text) => page.evaluate((t) => window.__tw.renderMarkdown(t).outerHTML.replace(/md\d+-/g, 'md-'), text);

    check(await page.locator('.items .item').count() === page1.length, 'the first page');
    check(await page.locator('.tool-group > summary').first().textContent() === 'Yaptıkları · 2', 'the first group');
    await mark();

    // The streamed message: after every delta it shows what a whole render
    // of its text shows, and nothing else in the list is drawn again.
    let text = '';
    let first = null;
    for (const piece of PIECES) {
      const offset = Buffer.byteLength(text);
      text += piece;
      socket.send(JSON.stringify({ kind: 'event', event: { type: 'text_delta', agent_id: AGENT, item_id: 'i70', seq: 70, offset, delta: piece } }));
      const want = await whole(text);
      await until(`the message to show ${JSON.stringify(text)}`, async () => (await html('.item[data-item="i70"] .message-body')) === want);
      if (!first) first = await page.evaluateHandle(() => document.querySelector('.item[data-item="i70"] .markdown > p'));
    }
    check(await first.evaluate((p) => p.isConnected && p.textContent === 'Planı yazıyorum:'), 'the first paragraph was drawn again');
    same('while streaming', await changed(), []);
    check(await page.locator('.item[data-item="i70"] .markdown a[href="https://example.com/d"]').count() === 1, 'the later reference');

    // An older page: its last tool calls join the first group, whose node
    // is drawn anew (it is known by its first call) and takes the calls in.
    await page.getByRole('button', { name: 'Daha eski mesajları göster' }).click();
    await page.locator('.item[data-item="i1"]').waitFor({ state: 'attached' });
    await until('the older page drawn', async () => (await page.locator('.items .item:empty').count()) === 0);
    const added = older.flatMap((i, k) => (i.kind.type === 'tool_call' && (k === 0 || older[k - 1].kind.type !== 'tool_call') ? [`group:${i.id}`, i.id] : [i.id]));
    same('the older page', await changed(), added, ['group']);
    check(await page.locator('.tool-group').nth(1).locator('> summary').textContent() === 'Yaptıkları · 4', 'the joined group');
    check(await page.getByRole('button', { name: 'Daha eski mesajları göster' }).isHidden(), 'the older button');
    await mark();

    // A running call finishes and a new call follows the message: one
    // node is redrawn, one added in a group of its own.
    held.set('i55', { ...tool(55), seq: 71 });
    held.set('i72', tool(72));
    socket.send(JSON.stringify({ kind: 'event', event: { type: 'timeline', agent_id: AGENT, items: [held.get('i55'), held.get('i72')] } }));
    await page.locator('.item[data-item="i72"]').waitFor({ state: 'attached' });
    await until('the call to finish', async () => (await page.locator('.item[data-item="i55"] .tool-state').textContent()) === 'tamam');
    same('a call redrawn, one added', await changed(), ['i55', 'group:i72', 'i72'], ['i55']);

    // The message ends: its item is drawn once more from the daemon's text.
    await mark();
    held.set('i70', { ...item(70, { type: 'assistant_message', text, streaming: false }), seq: 73 });
    socket.send(JSON.stringify({ kind: 'event', event: { type: 'timeline', agent_id: AGENT, items: [held.get('i70')] } }));
    await until('the finished message', async () => (await page.locator('.item[data-item="i70"]').getAttribute('data-streaming')) === 'false');
    same('the message finished', await changed(), ['i70']);

    // The list drawn step by step equals a fresh page's list of the same items.
    const stepwise = await html('.items');
    everything = true;
    await page.reload();
    await page.locator('.item[data-item="i72"]').waitFor({ state: 'attached' });
    check(await page.locator('.items .item').count() === held.size, 'the fresh page');
    await until('the fresh page drawn', async () => (await page.locator('.items .item:empty').count()) === 0);
    const fresh = await html('.items');
    check(stepwise === fresh, `the list drawn in steps differs from a fresh one:\n${stepwise}\n----\n${fresh}`);
    check(problems.length === 0, problems.join('\n'));
  },

  // Texts and ids holding the characters the page's one-call drawing uses
  // among itself (ESC, US, RS, NUL) reach the page as they are, in the items
  // drawn at once and in those drawn in slices after them.
  async texts(browser, daemon) {
    daemon.setPassword(PASSWORD);
    const context = await browser.newContext();
    const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
    check(r.status() === 204, `login answered ${r.status()}`);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const odd = 'a\x1bb\x1fc\x1ed\x00e \x1b\x1bu \x1be\x1b0 ş𝄞 <b>&amp;';
    const items = [];
    for (let n = 1; n <= 90; ++n) {
      const kinds = [
        { type: 'user_message', text: `${odd}${n}`, image_count: 0, source: null },
        { type: 'tool_call', call_id: `c${n}`, name: 'Bash', status: 'completed', detail: { type: 'shell', command: odd, output: `${odd}${n}`, exit_code: 0 } },
        { type: 'todo', items: [{ text: `${odd}${n}`, status: odd }] },
      ];
      items.push({ ...item(n, kinds[n % 3]), id: `${odd}${n}` });
    }
    let subscribed = 0;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      ws.onMessage((text) => {
        const f = JSON.parse(text);
        const reply = (result) => ws.send(JSON.stringify({ kind: 'response', id: f.id, result }));
        if (f.method === 'agents.list') {
          reply([{ id: AGENT, provider: 'claude', title: 'Zaman çizelgesi', cwd: '/tmp', mode: 'ask', status: 'running', created_at: 0, updated_at: 0, queued: [] }]);
        } else if (f.method === 'timeline.subscribe') {
          // The page may subscribe again as its line opens: nothing came since,
          // and the list it drew stays.
          reply({ agent_id: AGENT, items: subscribed++ ? [] : items, max_seq: items.length, has_older: false, has_newer: false });
        } else {
          reply(f.method === 'providers.list' ? [] : {});
        }
      });
    });
    await page.goto(`${daemon.base}/chat/${AGENT}`);
    await until('the list drawn', async () => (await page.locator('.items .item').count()) === items.length &&
      (await page.locator('.items .item:empty').count()) === 0);
    const drawn = await page.evaluate(() => [...document.querySelectorAll('.items .item')].map((e) => ({
      id: e.dataset.item,
      text: (e.querySelector('.bubble-text, .tool-section.output pre, .todo') || {}).textContent,
      todo: e.querySelector('.todo')?.className,
      command: e.querySelector('.tool-target')?.textContent,
    })));
    check(drawn.length === items.length, `${drawn.length} items drawn`);
    items.forEach((it, k) => {
      const d = drawn[k];
      const n = it.seq;
      check(d.id === it.id, `item ${n}: id ${JSON.stringify(d.id)}`);
      check(d.text === `${odd}${n}`, `item ${n}: text ${JSON.stringify(d.text)}`);
      if (it.kind.type === 'todo') check(d.todo === `todo ${odd}`, `item ${n}: class ${JSON.stringify(d.todo)}`);
      if (it.kind.type === 'tool_call') check(d.command === odd, `item ${n}: command ${JSON.stringify(d.command)}`);
    });
    check(problems.length === 0, problems.join('\n'));
  },

  // A conversation opened as the page loads, before its line is open, is
  // subscribed once: by the line's opening, not also by a call that waited
  // for the line (whose full answer drew the whole list a second time).
  // Every subscription here gets the full page, as one without after_seq
  // does; the page's clock stands still except where the case runs it past
  // the page's waits.
  async subscribe_once(browser, daemon) {
    daemon.setPassword(PASSWORD);
    const context = await browser.newContext();
    const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
    check(r.status() === 204, `login answered ${r.status()}`);
    await pausedClock(context, new Date('2026-01-05T09:00:01Z'));
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const items = [];
    for (let n = 1; n <= 60; ++n) items.push([user, answer, tool][n % 3](n));
    const subscriptions = [];
    let fetched = false;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      ws.onMessage((text) => {
        const f = JSON.parse(text);
        const reply = (result) => ws.send(JSON.stringify({ kind: 'response', id: f.id, result }));
        if (f.method === 'agents.list') {
          reply([{ id: AGENT, provider: 'claude', title: 'Zaman çizelgesi', cwd: '/tmp', mode: 'ask', status: 'running', created_at: 0, updated_at: 0, queued: [] }]);
        } else if (f.method === 'timeline.subscribe') {
          subscriptions.push(f.params);
          reply({ agent_id: AGENT, items, max_seq: items.length, has_older: true, has_newer: false });
        } else if (f.method === 'timeline.fetch') {
          fetched = true;
          reply({ agent_id: AGENT, items: [], max_seq: items.length, has_older: false, has_newer: false });
        } else {
          reply(f.method === 'providers.list' ? [] : {});
        }
      });
    });
    await page.goto(`${daemon.base}/chat/${AGENT}`);
    const newest = page.locator('.item[data-item="i60"]');
    await newest.waitFor({ state: 'attached' });
    const drawn = await newest.elementHandle();
    // Past every wait of the page (and its slices of older items); then a
    // call the page sends after them, so that the stand-in has had every
    // frame the page sent before it.
    await page.clock.runFor(5000);
    await page.getByRole('button', { name: 'Daha eski mesajları göster' }).click();
    await until('the older page asked', () => fetched);
    check(subscriptions.length === 1, `subscribed ${subscriptions.length} times: ${JSON.stringify(subscriptions)}`);
    check(subscriptions[0].agent_id === AGENT && subscriptions[0].after_seq === undefined, `the subscription ${JSON.stringify(subscriptions[0])}`);
    check(await drawn.evaluate((e) => e.isConnected), 'the newest item was drawn again');
    await page.clock.runFor(5000);
    check(await page.locator('.items .item').count() === items.length && await page.locator('.items .item:empty').count() === 0, 'the list drawn');
    check(problems.length === 0, problems.join('\n'));
  },
};

await runCase(cases, caseName, new Daemon(exe));
