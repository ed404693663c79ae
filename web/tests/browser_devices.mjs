// The devices screen in a real browser: Debian's chromium driven by
// playwright-core (tests/peers) against a real `tarnwell serve` in a scratch
// home, and a phone on another QUIC stack (tests/peers/phone-sim.mjs) that
// pairs with the code the page shows over loopback.
//   node browser_devices.mjs TARNWELL_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium, playwright-core, sqlite3 or
// the phone's QUIC stack missing).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Daemon, check, runCase, skip, until } from './panel_rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [exe, caseName] = process.argv.slice(2);
const PASSWORD = 'correct horse';
const SIM = path.join(here, '../../tests/peers/phone-sim.mjs');

if (!fs.existsSync(path.join(here, '../../tests/peers/node_modules/@matrixai/quic'))) {
  skip('the phone simulator\'s QUIC stack is not installed (run scripts/install-peers)');
}
try {
  execFileSync('sqlite3', ['-version']);
} catch {
  skip('sqlite3 is not installed (scripts/install-deps adds it)');
}
// The phone link on the library's public relay list with no health watcher:
// nothing here needs a relay, the phone comes over loopback.
process.env.TW_RELAY_URL = 'pr';

// One simulated phone: JSON lines in, one answer line per command.
class Phone {
  async start() {
    this.proc = spawn(process.execPath, [SIM], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.waiting = [];
    this.queue = [];
    this.lines.on('line', (l) => {
      const w = this.waiting.shift();
      if (w) w(JSON.parse(l));
      else this.queue.push(JSON.parse(l));
    });
    this.exited = new Promise((r) => this.proc.on('exit', r));
    this.key = (await this.next()).key;
    return this;
  }
  next() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((r) => this.waiting.push(r));
  }
  async call(cmd) {
    this.proc.stdin.write(`${JSON.stringify(cmd)}\n`);
    return await this.next();
  }
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.write('{"op":"exit"}\n');
      const late = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(late);
    }
  }
}

// The phone link's UDP port, as the daemon keeps it in its settings.
async function udpPort(daemon) {
  return Number(await until('the phone link\'s port', () => {
    try {
      return execFileSync('sqlite3', ['-readonly', path.join(daemon.data, 'tarnwell.db'),
        "SELECT value FROM settings WHERE key = 'p2p.udp_port'"], { encoding: 'utf8' }).trim();
    } catch {
      return '';
    }
  }));
}

// A signed-in page on /pair, with the clipboard open to it.
async function openPair(browser, daemon, { clipboard = true } = {}) {
  daemon.setPassword(PASSWORD);
  const context = await browser.newContext();
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: daemon.base });
  const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
  check(r.status() === 204, `login answered ${r.status()}`);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  return { context, page, problems };
}

// /pair with pairing opened: the code it shows.
async function gotoPair(page, daemon) {
  await page.goto(`${daemon.base}/pair`);
  await page.locator('.host .pill.ok').waitFor();
  await page.getByText('Eşleştirme kapalı').waitFor();
  await page.getByRole('button', { name: 'Eşleştirmeyi aç' }).click();
  await page.getByRole('img', { name: 'Eşleştirme QR kodu' }).waitFor();
  return (await page.locator('.code').textContent()).trim();
}

const toast = (page, text) => page.locator('.toast', { hasText: text });

// The offer link through "Bağlantıyı kopyala" and the clipboard.
async function copiedLink(page) {
  await page.getByRole('button', { name: 'Bağlantıyı kopyala' }).click();
  await toast(page, 'Eşleştirme bağlantısı kopyalandı').waitFor();
  return await page.evaluate(() => navigator.clipboard.readText());
}

// The phone reads the offer, connects and sends its pair hello; the
// daemon's "pending" answer with the number.
async function pairHello(phone, daemon, uri, name) {
  const seen = await phone.call({ op: 'offer', uri });
  check(seen.code, `offer read ${JSON.stringify(seen)}`);
  const connected = await phone.call({ op: 'connect', port: await udpPort(daemon), server_key: seen.key, label: 'tarnwell/1' });
  check(connected.ok, `connect ${JSON.stringify(connected)}`);
  const hello = { type: 'pair', protocol: 1, device_name: name, platform: 'ios', code: seen.code, confirm: true, proof: true };
  const answered = await phone.call({ op: 'hello', text: JSON.stringify(hello), proof: true });
  const pending = JSON.parse(answered.answer ?? '{}');
  check(pending.type === 'pending' && pending.number === seen.number, `pair hello ${JSON.stringify(answered)}`);
  return seen;
}

const row = (page, key) => page.locator(`li.device[data-device="${key}"]`);

const cases = {
  // The owner pairs the simulator with the code the page shows, compares
  // the digits and approves; its role change cuts it off; its sign-out,
  // confirmed, removes it.
  async pair(browser, daemon) {
    const phone = await new Phone().start();
    try {
      const { page, problems } = await openPair(browser, daemon);
      const code = await gotoPair(page, daemon);
      await page.getByText('Henüz bağlı telefon yok.').waitFor();
      check((await page.locator('.device-count').textContent()) === '0 cihaz', 'count before pairing');
      check(/^[A-Z2-9]{4}-[A-Z2-9]{4}$/.test(code), `code ${code}`);
      const src = await page.getByRole('img', { name: 'Eşleştirme QR kodu' }).getAttribute('src');
      check(src.startsWith('data:image/svg+xml'), `QR picture ${src.slice(0, 40)}`);
      check(await page.locator('.qr-frame svg').count() === 0, 'the QR picture became markup');
      const uri = await copiedLink(page);
      check(uri.startsWith('tarnwell://pair/'), `link ${uri}`);

      const seen = await pairHello(phone, daemon, uri, 'Sim phone');
      check(seen.code === code.replace('-', ''), `the phone read ${seen.code}, the page shows ${code}`);
      const waiting = page.getByRole('alert').filter({ hasText: 'Bu telefon eşleşmek istiyor.' });
      await waiting.waitFor();
      check((await waiting.locator('.digits').textContent()) === seen.number, 'the digits differ from the phone\'s');
      check((await waiting.locator('.waiting-name').textContent()) === 'Sim phone', 'waiting name');
      check(await waiting.getByText('Telefondaki dört rakamı karşılaştır.').count() === 1, 'compare hint');
      await page.getByText('Kod kullanıldı').waitFor();

      await waiting.getByRole('button', { name: 'Telefonu onayla' }).click();
      const accepted = await phone.call({ op: 'answer', proof: true });
      check(JSON.parse(accepted.answer ?? '{}').type === 'accepted' && accepted.sig_ok, `answer ${JSON.stringify(accepted)}`);
      await page.getByText('Eşleştirildi: Sim phone').waitFor();
      check(await waiting.isHidden(), 'the waiting phone stayed');
      const device = row(page, phone.key);
      await until('the phone online', async () => (await device.count()) === 1 &&
        (await device.locator('.presence').textContent()) === 'Şu an bağlı');
      check((await page.locator('.device-count').textContent()) === '1 cihaz', 'count after pairing');
      check(await page.getByText('Henüz bağlı telefon yok.').isHidden(), 'the empty note stayed');
      const meta = await device.locator('.device-meta').textContent();
      check(meta.includes('Onay anahtarı yok') && / eklendi/.test(meta), `row ${meta}`);
      const role = device.getByRole('combobox', { name: 'Cihaz rolü' });
      check(await role.inputValue() === 'full', 'role after pairing');
      check((await role.locator('option').allTextContents()).join('|') === 'Tam erişim|Onay verebilir|Görüntüleyebilir', 'role labels');

      // "view" disconnects the phone: its presence changes without a reload.
      await role.selectOption({ label: 'Görüntüleyebilir' });
      const cut = await phone.call({ op: 'wait_close' });
      check(cut.closed?.reason === 'device access changed', `closed ${JSON.stringify(cut)}`);
      await until('the phone offline', async () => (await device.locator('.presence').textContent()).startsWith('Son görülme'));
      check(await device.getByRole('combobox', { name: 'Cihaz rolü' }).inputValue() === 'view', 'role after the change');

      // Dismissing the confirmation sends nothing; accepting it signs the phone out.
      const asked = [];
      let accept = false;
      page.on('dialog', (d) => { asked.push(d.message()); accept ? d.accept() : d.dismiss(); });
      let revokes = 0;
      page.on('websocket', (ws) => ws.on('framesent', (f) => { if (String(f.payload).includes('"devices.revoke"')) ++revokes; }));
      await device.getByRole('button', { name: 'Oturumu kapat' }).click();
      check(asked[0] === 'Bu telefonun oturumu kapatılsın mı? Bağlantısı hemen kesilir; tekrar bağlanmak için QR kodu yeniden okutması gerekir.',
        `confirmation ${asked[0]}`);
      check(await device.count() === 1, 'removed without confirmation');
      accept = true;
      await device.getByRole('button', { name: 'Oturumu kapat' }).click();
      await until('the phone removed', async () => (await device.count()) === 0);
      await page.getByText('Henüz bağlı telefon yok.').waitFor();
      check(asked.length === 2, `${asked.length} confirmations`);
      check(problems.length === 0, problems.join('\n'));
    } finally {
      await phone.stop();
    }
  },

  // The owner refuses: the phone hears bad_code, and a name with markup
  // stays text.
  async pair_refuse(browser, daemon) {
    const phone = await new Phone().start();
    try {
      const { page, problems } = await openPair(browser, daemon);
      await gotoPair(page, daemon);
      const uri = await copiedLink(page);
      const name = '<img src=x onerror="window.__pwned=1">';
      await pairHello(phone, daemon, uri, name);
      const waiting = page.getByRole('alert').filter({ hasText: 'Bu telefon eşleşmek istiyor.' });
      await waiting.waitFor();
      check((await waiting.locator('.waiting-name').textContent()) === name, 'the name was not kept as text');
      check(await page.locator('.waiting img').count() === 0, 'the name became markup');
      await waiting.getByRole('button', { name: 'Reddet' }).click();
      const refused = await phone.call({ op: 'answer', proof: true });
      const answer = JSON.parse(refused.answer ?? '{}');
      check(answer.type === 'rejected' && answer.reason === 'bad_code', `answer ${JSON.stringify(refused)}`);
      await until('the waiting phone gone', async () => waiting.isHidden());
      check(await page.getByText(/^Eşleştirildi:/).isHidden(), 'announced as paired');
      check(await page.locator('li.device').count() === 0, 'a refused phone listed');
      check(!(await page.evaluate(() => window.__pwned)), 'the name ran');
      check(problems.length === 0, problems.join('\n'));
    } finally {
      await phone.stop();
    }
  },

  // "Kopyala" puts the code on the clipboard; a refused clipboard says so.
  async pair_clipboard(browser, daemon) {
    const { page, problems } = await openPair(browser, daemon);
    const code = await gotoPair(page, daemon);
    await page.getByRole('button', { name: 'Kopyala', exact: true }).click();
    await toast(page, 'Kod kopyalandı').waitFor();
    check(await page.evaluate(() => navigator.clipboard.readText()) === code, 'clipboard text');
    check(problems.length === 0, problems.join('\n'));

    const refused = await openPair(browser, daemon, { clipboard: false });
    // The code the first page opened is still open: the screen shows it at once.
    await refused.page.goto(`${daemon.base}/pair`);
    await refused.page.getByRole('img', { name: 'Eşleştirme QR kodu' }).waitFor();
    await refused.page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', { value: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) });
    });
    await refused.page.getByRole('button', { name: 'Kopyala', exact: true }).click();
    await refused.page.locator('.toast.error', { hasText: 'Kopyalanamadı' }).waitFor();
    check(refused.problems.length === 0, refused.problems.join('\n'));
  },

  // The ring counts down on the page's clock to zero; "Yeni kod" then
  // fetches a fresh offer.
  async pair_ring(browser, daemon) {
    const { page, problems } = await openPair(browser, daemon);
    const t0 = new Date();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(new Date(t0.getTime() + 1000));
    const code = await gotoPair(page, daemon);
    const ring = page.locator('.ring-text');
    const first = await ring.textContent();
    check(/^[45]:[0-5][0-9]$/.test(first), `ring ${first}`);
    await page.clock.runFor(60000);
    await until('a minute less', async () => (await ring.textContent()) !== first);
    const later = await ring.textContent();
    check(Number(first[0]) - Number(later[0]) === 1, `ring ${first} then ${later}`);
    await page.clock.runFor(300000);
    await until('the ring at zero', async () => (await ring.textContent()) === '0:00');
    await page.getByText('Eşleştirme kapalı').waitFor();
    check(await page.getByRole('button', { name: 'Kopyala', exact: true }).isHidden(), 'copy offered for a spent code');
    // Back to the daemon's time: the fresh code's five minutes are whole again.
    await page.clock.setSystemTime(new Date());
    await page.getByRole('button', { name: 'Yeni kod' }).click();
    await until('a fresh code', async () => {
      const shown = await page.locator('.code').textContent();
      return shown !== code && (await page.getByRole('button', { name: 'Kopyala', exact: true }).isVisible());
    });
    check(/^[45]:[0-5][0-9]$/.test(await ring.textContent()), `ring after the new code ${await ring.textContent()}`);
    check(problems.length === 0, problems.join('\n'));
  },
};

await runCase(cases, caseName, new Daemon(exe));
