// Benchmark of the conversation in chromium: the page is the real panel
// from a real daemon, its /ws a stand-in (playwright's WebSocket route)
// that holds one agent, answers its timeline and streams text deltas.
//  - the time from the subscribe answer with 1,000 items to all of them
//    in the page with the newest screen drawn (older items hold their
//    place with their own empty element and are drawn in slices after it),
//    and, apart, to the last of them drawn;
//  - deltas per second drawn when 2,000 arrive back to back;
//  - p99 from a delta frame's arrival to the conversation's DOM changing,
//    one delta at a time.
// The raw baseline runs in the same page on the same frames: each delta
// appended to a plain text node as the frame arrives. Beside the list's
// baseline (a paragraph per item), the list's own nodes made again by plain
// DOM calls show what the elements alone cost. Prints one line per
// measurement with its ratio; skips (77) like the browser tests.
//   node web_stream.mjs TARNWELL_BINARY
import { Daemon, launch } from '../web/tests/panel_rig.mjs';

const [exe] = process.argv.slice(2);
const AGENT = 'agent-bench';
const ITEMS = 1000;
const BURST = 2000;
const SAMPLES = 300;

function item(i) {
  const kinds = [
    { type: 'user_message', text: `İstek ${i}`, image_count: 0, source: null },
    { type: 'assistant_message', text: `Yanıt **${i}** ve biraz \`kod\`.`, streaming: false },
    { type: 'tool_call', call_id: `c${i}`, name: 'Bash', status: 'completed', detail: { type: 'shell', command: `echo ${i}`, output: `${i}\n`, exit_code: 0 } },
  ];
  return { id: `i${i}`, agent_id: AGENT, seq: i + 1, pos: i + 1, turn_id: null, created_at: 0, updated_at: 0, kind: kinds[i % 3] };
}

// Records when each frame reaches the panel's message listener (wrapped as
// it is added: the WebSocket class itself is the route's stand-in), and
// draws the raw baseline right there: every delta appended to a text node.
function recordFrames() {
  window.__frames = [];
  window.__raw = [];
  const node = document.createTextNode('');
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, fn, opts) {
    if (type === 'message' && typeof this.send === 'function' && 'readyState' in this) {
      const inner = fn;
      fn = function (e) {
        const at = performance.now();
        window.__frames.push(at);
        const f = JSON.parse(e.data);
        // The page's first timeline: the origin of the 1,000-item times
        // (other frames may come while it is drawn).
        if (f.kind === 'response' && Array.isArray(f.result?.items) && f.result.items.length && window.__answered === undefined) window.__answered = at;
        if (f.kind === 'event' && f.event.type === 'text_delta') {
          node.data = node.data.slice(0, f.event.offset) + f.event.delta;
          window.__raw.push(performance.now() - at);
        }
        return inner.call(this, e);
      };
    }
    return add.call(this, type, fn, opts);
  };
}

const daemon = new Daemon(exe);
let browser;
try {
  await daemon.start();
  daemon.setPassword('bench password');
  browser = await launch();
  const context = await browser.newContext();
  const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: 'bench password' } });
  if (r.status() !== 204) throw new Error(`login answered ${r.status()}`);
  await context.addInitScript(recordFrames);
  const page = await context.newPage();
  let socket;
  let answerSubscribe;
  const subscribed = new Promise((resolve) => { answerSubscribe = resolve; });
  await page.routeWebSocket(/\/ws$/, (ws) => {
    socket = ws;
    ws.onMessage((text) => {
      const f = JSON.parse(text);
      const reply = (result) => ws.send(JSON.stringify({ kind: 'response', id: f.id, result }));
      if (f.method === 'agents.list') {
        reply([{ id: AGENT, provider: 'claude', title: 'Bench', cwd: '/tmp', mode: 'ask', status: 'running', created_at: 0, updated_at: 0, queued: [] }]);
      } else if (f.method === 'timeline.subscribe') {
        answerSubscribe(() => reply({ agent_id: AGENT, items: Array.from({ length: ITEMS }, (_, i) => item(i)), max_seq: ITEMS, has_older: false, has_newer: false }));
      } else if (f.method === 'providers.list') {
        reply([]);
      } else {
        reply({});
      }
    });
  });
  await page.goto(`${daemon.base}/chat/${AGENT}`);
  const send = await subscribed;

  // 1,000 items: from the answer's arrival to every item in the page with
  // the newest one drawn, and to no item left empty.
  const waitItems = page.evaluate((n) => new Promise((resolve) => {
    let shown = null;
    const check = () => {
      const items = document.querySelectorAll('.items .item');
      if (items.length < n || !items[items.length - 1].firstChild) return false;
      const at = performance.now() - window.__answered;
      if (shown === null) shown = at;
      if (document.querySelector('.items .item:empty')) return false;
      resolve({ shown, all: at });
      return true;
    };
    if (!check()) new MutationObserver((_, o) => { if (check()) o.disconnect(); }).observe(document.body, { subtree: true, childList: true });
  }), ITEMS);
  send();
  const { shown: itemsMs, all: allMs } = await waitItems;
  // Its baseline: the same items as plain paragraphs of text.
  const rawItemsMs = await page.evaluate((items) => {
    const t0 = performance.now();
    const box = document.createElement('div');
    for (const it of items) {
      const p = document.createElement('p');
      p.textContent = it.kind.text || it.kind.detail?.command || '';
      box.appendChild(p);
    }
    document.body.appendChild(box);
    void box.offsetHeight;
    const ms = performance.now() - t0;
    box.remove();
    return ms;
  }, Array.from({ length: ITEMS }, (_, i) => item(i)));
  console.log(`web_stream/timeline_1000_items ms=${itemsMs.toFixed(1)} raw_ms=${rawItemsMs.toFixed(1)} ratio=${(itemsMs / rawItemsMs).toFixed(1)} ` +
              `all_drawn_ms=${allMs.toFixed(1)}`);
  // What bounds it: the list's own nodes, as drawn, made again by plain DOM
  // calls from a description read beforehand (no JSON, no Markdown, no
  // WebAssembly) and laid out once beside the list, against the paragraphs.
  const same = await page.evaluate(() => {
    const list = document.querySelector('.items');
    const describe = (n) => (n.nodeType === Node.TEXT_NODE ? n.data
      : [n.localName, [...n.attributes].map((a) => [a.name, a.value]), [...n.childNodes].map(describe)]);
    const spec = [...list.childNodes].map(describe);
    const make = (d) => {
      if (typeof d === 'string') return document.createTextNode(d);
      const e = document.createElement(d[0]);
      for (const [k, v] of d[1]) e.setAttribute(k, v);
      for (const c of d[2]) e.appendChild(make(c));
      return e;
    };
    const t0 = performance.now();
    const box = document.createElement('div');
    box.className = 'items';
    for (const d of spec) box.appendChild(make(d));
    list.after(box);
    void box.offsetHeight;
    const ms = performance.now() - t0;
    box.remove();
    return { ms, elements: list.querySelectorAll('*').length };
  });
  console.log(`web_stream/timeline_same_dom ms=${same.ms.toFixed(1)} raw_ms=${rawItemsMs.toFixed(1)} ratio=${(same.ms / rawItemsMs).toFixed(1)} ` +
              `elements=${same.elements}`);

  // A streaming message to extend.
  socket.send(JSON.stringify({ kind: 'event', event: { type: 'timeline', agent_id: AGENT, items: [{ ...item(ITEMS), id: 'live', seq: ITEMS + 1, pos: ITEMS + 1, kind: { type: 'assistant_message', text: '', streaming: true } }] } }));
  await page.locator('.item[data-item="live"]').waitFor({ state: 'attached' });
  let offset = 0;
  let full = '';
  const delta = (text) => {
    full += text;
    const e = { type: 'text_delta', agent_id: AGENT, item_id: 'live', seq: ITEMS + 1, offset, delta: text };
    offset += Buffer.byteLength(text);
    return JSON.stringify({ kind: 'event', event: e });
  };

  // One at a time: frame arrival to the conversation's DOM change.
  const latencies = [];
  for (let i = 0; i < SAMPLES; ++i) {
    const seen = page.evaluate(() => new Promise((resolve) => {
      const body = document.querySelector('.item[data-item="live"]');
      new MutationObserver((_, o) => {
        o.disconnect();
        resolve(performance.now() - window.__frames[window.__frames.length - 1]);
      }).observe(body, { subtree: true, childList: true, characterData: true });
    }));
    await page.evaluate(() => 0);  // the observer is in place
    socket.send(delta(`söz ${i} `));
    latencies.push(await seen);
  }
  const raw = await page.evaluate(() => window.__raw.slice());
  const p99 = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length * 0.99)];
  console.log(`web_stream/delta_to_dom_p99 ms=${p99(latencies).toFixed(2)} raw_ms=${p99(raw).toFixed(3)} ` +
              `ratio=${(p99(latencies) / Math.max(p99(raw), 0.001)).toFixed(1)} samples=${SAMPLES}`);

  // A burst: every delta drawn.
  const base = offset;
  const frames0 = await page.evaluate(() => window.__frames.length);
  for (let i = 0; i < BURST; ++i) socket.send(delta(`k${i} `));
  const final = offset;
  const burst = await page.evaluate(({ frames0, count }) => new Promise((resolve) => {
    const wait = () => {
      if (window.__frames.length >= frames0 + count) {
        const first = window.__frames[frames0];
        requestAnimationFrame(() => resolve({ ms: performance.now() - first, raw: window.__raw.slice(-count).reduce((a, b) => a + b, 0) }));
      } else {
        setTimeout(wait, 5);
      }
    };
    wait();
  }), { frames0, count: BURST });
  const text = await page.locator('.item[data-item="live"] .message-body').textContent();
  if (text.trim() !== full.trim()) throw new Error(`burst drew ${Buffer.byteLength(text)} of ${final} bytes (from ${base})`);
  console.log(`web_stream/deltas_per_second per_s=${(BURST / (burst.ms / 1000)).toFixed(0)} ` +
              `raw_per_s=${(BURST / (Math.max(burst.raw, 0.001) / 1000)).toFixed(0)} deltas=${BURST}`);
} catch (e) {
  console.error(`web_stream: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await daemon.stop().catch(() => {});
  daemon.cleanup();
}
