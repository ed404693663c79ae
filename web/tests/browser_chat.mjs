// The agent list, the new-agent form and the conversation in a real browser
// (Debian's chromium driven by playwright-core) against a real `tarnwell
// serve` whose agent is the real Claude Code (tests/peers) talking to the
// loopback model service of tw-model-standin.
//   node browser_chat.mjs TARNWELL_BINARY STANDIN_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium, playwright-core, Claude
// Code or npm ws missing).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Daemon, check, runCase, skip, until } from './panel_rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '../../tests/peers');
const claude = path.join(peers, 'node_modules/.bin/claude');
if (!fs.existsSync(claude)) skip('Claude Code is not installed (run scripts/install-peers)');
let WebSocket;
try {
  WebSocket = createRequire(path.join(peers, 'package.json'))('ws');
} catch {
  skip('npm ws is not installed (run scripts/install-peers)');
}

const [exe, standinExe, caseName] = process.argv.slice(2);
const PASSWORD = 'correct horse battery';
const TURN_MS = 60000;
// A 1 × 1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// The model service: its port from its first line; "release" lets held answers go.
async function startStandin() {
  const proc = spawn(standinExe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', (l) => resolve(Number(l)));
    proc.once('exit', () => reject(new Error('the model stand-in exited')));
  });
  return { port, release: () => proc.stdin.write('release\n'), stop: () => proc.stdin.end() };
}

function config(port) {
  return 'short_names_model = false\n' +
    `\n[providers.claude]\nbinary = "${claude}"\n\n[providers.claude.env]\n` +
    'IS_SANDBOX = "1"\n' + // the test runs as root; the product never sets it
    'DISABLE_TELEMETRY = "1"\nDISABLE_AUTOUPDATER = "1"\nCLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = "1"\n' +
    `ANTHROPIC_API_KEY = "test-key"\nANTHROPIC_BASE_URL = "http://127.0.0.1:${port}"\n`;
}

async function signedInPage(browser, daemon, proxy = null) {
  daemon.setPassword(PASSWORD);
  const context = await browser.newContext();
  const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
  check(r.status() === 204, `login answered ${r.status()}`);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  if (proxy) await page.routeWebSocket(/\/ws$/, proxy);
  await page.goto(`${daemon.base}/`);
  await page.locator('.host .pill.ok').waitFor();
  return page;
}

// "Yeni ajan", the project folder chosen in the browser, the first task,
// "Ajanı başlat": answers the new agent's id once /chat/:id shows.
async function newAgent(page, project, prompt, mode = null) {
  await page.locator('.list-head').getByRole('button', { name: 'Yeni ajan' }).click();
  await until('the /new route', async () => new URL(page.url()).pathname === '/new');
  await page.locator('[data-provider="claude"][aria-pressed="true"]').waitFor();
  await page.getByRole('button', { name: 'Klasör seç' }).click();
  // From the home folder down to the project, one level at a time.
  const home = path.dirname(path.dirname(project));
  await page.locator(`.folder-browser[data-path="${home}"]`).waitFor();
  for (const name of path.relative(home, project).split(path.sep)) {
    await page.getByPlaceholder('Filtrele…').fill(name.slice(0, 3));
    await page.locator(`.folder-browser li[data-name="${name}"] button`).click();
  }
  await page.locator(`.folder-browser[data-path="${project}"]`).waitFor();
  await page.getByRole('button', { name: 'Bu klasörü kullan' }).click();
  check(await page.locator('.folder').textContent() === project, 'the chosen folder');
  if (mode) await page.getByRole('radio', { name: mode }).click();
  await page.getByPlaceholder('Ajan ne yapsın?').fill(prompt);
  await page.getByRole('button', { name: 'Ajanı başlat' }).click();
  const id = await until('the conversation route', async () => {
    const m = /^\/chat\/(.+)$/.exec(new URL(page.url()).pathname);
    return m && m[1];
  });
  await page.locator(`.chat[data-agent="${id}"]`).waitFor();
  return id;
}

// A panel client over npm ws, as another device would be.
async function wsClient(daemon) {
  const login = await fetch(`${daemon.base}/api/auth/login`, {
    method: 'POST', headers: { origin: daemon.base, 'content-type': 'application/json' }, body: JSON.stringify({ password: PASSWORD }) });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const ws = new WebSocket(`${daemon.base.replace(/^http/, 'ws')}/ws`, { headers: { origin: daemon.base, cookie } });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let next = 1;
  const pending = new Map();
  ws.on('message', (data) => {
    const f = JSON.parse(data.toString());
    if (f.kind === 'event' || !pending.has(f.id)) return;
    const { resolve, reject } = pending.get(f.id);
    pending.delete(f.id);
    if (f.kind === 'error') reject(new Error(`${f.error.code} ${f.error.message}`));
    else resolve(f.result);
  });
  return {
    call: (method, params) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params }));
    }),
    close: () => ws.close(),
  };
}

function project(daemon) {
  const p = path.join(daemon.dir, 'work', 'project');
  fs.mkdirSync(p, { recursive: true });
  return p;
}

const cases = {
  // New agent → streamed text → permission → tool output → turn end.
  async turn(browser, daemon) {
    const page = await signedInPage(browser, daemon);
    const dir = project(daemon);
    // Every text the streaming answer shows, in order.
    await page.evaluate(() => {
      window.__texts = [];
      new MutationObserver(() => {
        const m = document.querySelector('.item.assistant_message .message-body');
        const t = m ? m.textContent : '';
        if (t && window.__texts[window.__texts.length - 1] !== t) window.__texts.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const id = await newAgent(page, dir, 'make the file');
    const card = page.locator('.card.tool.open');
    await card.waitFor({ timeout: TURN_MS });
    check(await card.locator('.card-question').textContent() === 'Komut çalıştırılsın mı?', 'the permission question');
    check(await card.locator('.card-target').textContent() === '$ touch made.txt && echo made-it', 'the command');
    // The answer's text is on screen, whole, while the turn still waits.
    const first = page.locator('.item.assistant_message .message-body').first();
    check(await first.textContent() === 'Dosyayı şimdi oluşturuyorum 🙂 hemen.', `streamed text ${await first.textContent()}`);
    check(await page.locator('.turn-end').count() === 0, 'the turn ended before the answer');
    const texts = await page.evaluate(() => window.__texts);
    // Each text shown extends the one before (how many steps the screen
    // catches depends on how the deltas arrive, so only the order is checked).
    check(texts.length >= 1 && texts.every((t, i) => i === 0 || t.startsWith(texts[i - 1].slice(0, -1))), `text growth ${JSON.stringify(texts)}`);
    // The list shows the agent waiting.
    check(await page.locator(`.agent-row[data-agent="${id}"] .agent-attention`).textContent() === 'Bash için izin istiyor', 'attention line');
    await card.getByRole('button', { name: 'İzin ver' }).click();
    await page.locator(`[data-request] .card-state`, { hasText: 'İzin verildi' }).waitFor();
    await page.locator('.turn-end', { hasText: 'Tur tamamlandı' }).waitFor({ timeout: TURN_MS });
    const tool = page.locator('.tool-group .tool[data-tool="shell"]');
    await tool.locator('summary').click();
    check((await tool.locator('.tool-section.input pre').textContent()) === '$ touch made.txt && echo made-it', 'tool input');
    check((await tool.locator('.tool-section.output pre').textContent()).includes('made-it'), 'tool output');
    check(await tool.locator('.tool-state').textContent() === 'tamam', 'tool state');
    check(await page.locator('.item.assistant_message .message-body').last().textContent() === 'Oluşturdum, hepsi tamam.', 'closing text');
    check(fs.existsSync(path.join(dir, 'made.txt')), 'the file was not made');
    check(page.problems.length === 0, page.problems.join('\n'));
  },

  // While a turn runs: Shift+Enter breaks the line, Enter sends into the
  // turn, "Durdur" interrupts; while a request waits, Enter queues, "Kaldır"
  // takes a message back and "Durdur ve şimdi gönder" sends one at once.
  async queue(browser, daemon, standin) {
    const page = await signedInPage(browser, daemon);
    await newAgent(page, project(daemon), 'hold on');
    const input = page.locator('.composer textarea');
    const placeholder = (text) => until(`the placeholder "${text}"`, async () => (await input.getAttribute('placeholder')) === text, TURN_MS);
    await placeholder('Sıraya mesaj ekle…');
    check(await page.locator('.composer .hint').textContent() === 'Enter sıraya ekler', 'hint while running');
    check(await page.locator('.composer').getByRole('button', { name: 'Sıraya ekle' }).count() === 1, 'the queue button');
    await input.click();
    await page.keyboard.type('bir');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('iki');
    check(await input.inputValue() === 'bir\niki', `line break ${JSON.stringify(await input.inputValue())}`);
    check(await page.locator('.item.user_message').count() === 1, 'Shift+Enter sent');
    await page.keyboard.press('Enter');
    await page.locator('.item.user_message .bubble-text', { hasText: 'iki' }).waitFor();
    check(await page.locator('.item.user_message .bubble-text').last().textContent() === 'bir\niki', 'the sent text');
    check(await input.inputValue() === '', 'the composer kept the sent text');
    await page.locator('.composer').getByRole('button', { name: 'Durdur' }).click();
    await page.locator('.turn-end', { hasText: 'Tur durduruldu' }).waitFor({ timeout: TURN_MS });
    standin.release();
    // Idle again (a turn the sent message may start ends with the held answer).
    await until('the idle composer', async () => (await input.getAttribute('placeholder')) === 'Mesaj yaz…' &&
      (await page.locator('.composer .hint').textContent()) === 'Enter gönderir · Shift+Enter yeni satır · görsel yapıştırabilirsin', TURN_MS);

    await input.fill('make the file');
    await input.press('Enter');
    await page.locator('.card.tool.open').waitFor({ timeout: TURN_MS });
    await placeholder('Önce yukarıdaki isteği yanıtla');
    for (const text of ['üç', 'dört']) {
      await input.fill(text);
      await input.press('Enter');
      await page.locator('.queued', { hasText: text }).waitFor();
    }
    check(await page.locator('.queue-title').textContent() === 'Sırada 2 mesaj', 'queue label');
    await page.locator('.queued', { hasText: 'üç' }).getByRole('button', { name: 'Kaldır' }).click();
    await until('the message to leave the queue', async () => (await page.locator('.queued').count()) === 1);
    await page.locator('.queued', { hasText: 'dört' }).getByRole('button', { name: 'Durdur ve şimdi gönder' }).click();
    await page.locator('.item.user_message .bubble-text', { hasText: 'dört' }).waitFor({ timeout: TURN_MS });
    await until('the queue to empty', async () => (await page.locator('.queued').count()) === 0);
    check(await page.locator('.item.user_message .bubble-text', { hasText: 'üç' }).count() === 0, 'the removed message was sent');
    check(page.problems.length === 0, page.problems.join('\n'));
  },

  // After the line drops, the list reloads and the open conversation
  // subscribes again from its newest sequence.
  async reconnect(browser, daemon) {
    const sent = [];
    let drop = null;
    const page = await signedInPage(browser, daemon, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => { sent.push(JSON.parse(m)); server.send(m); });
      server.onMessage((m) => ws.send(m));
      drop = () => { ws.close(); server.close(); };
    });
    const id = await newAgent(page, project(daemon), 'make the file');
    await page.locator('.card.tool.open').getByRole('button', { name: 'İzin ver' }).click({ timeout: TURN_MS });
    await page.locator('.turn-end', { hasText: 'Tur tamamlandı' }).waitFor({ timeout: TURN_MS });
    const page1 = await (await wsClient(daemon)).call('timeline.fetch', { agent_id: id });
    const before = sent.length;
    drop();
    await page.getByText('Bağlantı koptu, yeniden bağlanılıyor…').waitFor();
    await page.locator('.host .pill.ok').waitFor({ timeout: 20000 });
    const again = await until('the new subscription', async () => sent.slice(before).find((f) => f.method === 'timeline.subscribe'));
    check(again.params.agent_id === id && again.params.after_seq === page1.max_seq, `subscribed again with ${JSON.stringify(again.params)}, newest ${page1.max_seq}`);
    check(sent.slice(before).some((f) => f.method === 'agents.list'), 'the list was not read again');
    // A pasted image: a thumbnail that "Kaldır" takes away, then one sent
    // along as media type and base64.
    const input = page.locator('.composer textarea');
    const paste = () => input.evaluate((el, b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, PNG);
    await paste();
    await page.locator('.composer .thumb img').waitFor();
    await page.locator('.composer .thumb').getByRole('button', { name: 'Kaldır' }).click();
    await until('the thumbnail to go', async () => (await page.locator('.composer .thumb').count()) === 0);
    await paste();
    await page.locator('.composer .thumb img').waitFor();
    // The new subscription carries the next turn.
    await input.fill('once more');
    await input.press('Enter');
    const send = await until('the message', async () => sent.find((f) => f.method === 'agents.send'));
    check(send.params.images.length === 1 && send.params.images[0].media_type === 'image/png' &&
          send.params.images[0].data_base64 === PNG && send.params.client_message_id.startsWith('msg-'), `sent ${JSON.stringify(send.params)}`);
    await until('the next turn to end', async () => (await page.locator('.turn-end', { hasText: 'Tur tamamlandı' }).count()) === 2, TURN_MS);
    check(page.problems.every((p) => /WebSocket|ERR_|status of/.test(p)), page.problems.join('\n'));
  },

  // "Bekleyen", a card answered by another client, archive and unarchive,
  // delete after confirmation, and an unknown conversation.
  async manage(browser, daemon) {
    const page = await signedInPage(browser, daemon);
    const id = await newAgent(page, project(daemon), 'make the file');
    await page.locator('.card.tool.open').waitFor({ timeout: TURN_MS });
    const filters = page.locator('.filters');
    await filters.getByRole('button', { name: 'Bekleyen' }).click();
    await page.locator(`.agent-row[data-agent="${id}"]`).waitFor();
    await filters.getByRole('button', { name: 'Arşiv' }).click();
    await page.getByText('Bu filtrede ajan yok.').waitFor();
    // Another client answers; the card follows the event.
    const other = await wsClient(daemon);
    const timeline = await other.call('timeline.fetch', { agent_id: id });
    const asked = timeline.items.map((i) => i.kind).find((k) => k.type === 'permission' && !k.resolution);
    check(asked, 'no open request in the timeline');
    await other.call('agents.respond', { agent_id: id, request_id: asked.request_id, decision: { decision: 'allow' }, digest: asked.digest });
    other.close();
    await page.locator('.card.tool .card-state', { hasText: 'İzin verildi' }).waitFor();
    await page.locator('.turn-end', { hasText: 'Tur tamamlandı' }).waitFor({ timeout: TURN_MS });
    await filters.getByRole('button', { name: 'Bekleyen' }).click();
    await page.getByText('Bu filtrede ajan yok.').waitFor();
    // An agent without a first task: no turn, an empty conversation; it is
    // archived and brought back, then deleted after a confirmation.
    const idle = await newAgent(page, project(daemon), '');
    await page.getByText('Henüz mesaj yok.').waitFor();
    await page.locator('.menu summary').click();
    await page.getByRole('button', { name: 'Arşivle' }).click();
    await page.locator('.toast', { hasText: 'Sohbet arşivlendi' }).waitFor();
    await filters.getByRole('button', { name: 'Arşiv' }).click();
    await page.locator(`.agent-row[data-agent="${idle}"]`).waitFor();
    check(await page.locator(`.agent-row[data-agent="${id}"]`).count() === 0, 'an agent not archived under "Arşiv"');
    await page.locator('.menu summary').click();
    await page.getByRole('button', { name: 'Arşivden çıkar' }).click();
    await page.locator('.toast', { hasText: 'Sohbet arşivden çıkarıldı' }).waitFor();
    await page.getByText('Bu filtrede ajan yok.').waitFor();
    await filters.getByRole('button', { name: 'Tümü' }).click();
    await page.locator(`.agent-row[data-agent="${idle}"]`).waitFor();
    // Delete: the first confirmation is refused, the second accepted.
    const asks = [];
    page.on('dialog', (d) => {
      asks.push(d.message());
      asks.length === 1 ? d.dismiss() : d.accept();
    });
    for (let i = 0; i < 2; ++i) {
      await page.locator('.menu summary').click();
      await page.getByRole('button', { name: 'Sil' }).click();
    }
    await until('the list route', async () => new URL(page.url()).pathname === '/');
    check(asks.length === 2 && asks.every((m) => m === 'Bu sohbet ve tüm geçmişi silinsin mi?'), `confirmations ${asks}`);
    await until('the deleted row to go', async () => (await page.locator(`.agent-row[data-agent="${idle}"]`).count()) === 0);
    check(await page.locator(`.agent-row[data-agent="${id}"]`).count() === 1, 'the other agent left the list');
    await page.goto(`${daemon.base}/chat/no-such-agent`);
    await page.getByText('Sohbet bulunamadı.').waitFor();
    check(page.problems.length === 0, page.problems.join('\n'));
  },
};

const standin = await startStandin();
const wrapped = Object.fromEntries(Object.entries(cases).map(([k, f]) => [k, (b, d) => f(b, d, standin)]));
process.on('exit', () => standin.stop());
await runCase(wrapped, caseName, new Daemon(exe, config(standin.port)));
