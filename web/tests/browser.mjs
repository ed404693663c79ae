// The panel in a real browser: Debian's chromium driven by playwright-core
// (tests/peers) against a real `tarnwell serve` in a scratch home.
//   node browser.mjs TARNWELL_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium or playwright-core missing,
// or the daemon answers no WebSocket for the connection cases).
import { Daemon, check, launch, pausedClock, runCase, skip, until } from './panel_rig.mjs';

const [exe, caseName] = process.argv.slice(2);

// A page that records console errors, page errors, failed requests and
// error statuses.
async function watchedPage(context) {
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`HTTP ${r.status()} ${r.url()}`); });
  return page;
}

const text = (page, s) => page.getByText(s, { exact: false });

async function signIn(page, daemon, password) {
  await page.goto(daemon.base + '/');
  await page.getByLabel('Parola').fill(password);
  await page.getByRole('button', { name: 'Giriş yap' }).click();
  await page.locator('nav.sidebar').waitFor();
}

// Skips unless the daemon's /ws is a WebSocket (the session transport).
async function needWebSocket(daemon, password) {
  if (!(await daemon.answersWebSocket(password))) skip('the daemon answers no WebSocket at /ws yet: connection cases not run');
}

// Page script: each WebSocket's creation and closing time on the page's
// clock, whichever WebSocket class (the browser's or a route's stand-in) the
// page ends up with.
function recordSockets() {
  window.__sockets = [];
  const wrap = (Base) => class extends Base {
    constructor(...args) {
      super(...args);
      const entry = { created: Date.now(), closed: null };
      window.__sockets.push(entry);
      this.addEventListener('close', () => { entry.closed = Date.now(); });
    }
  };
  let current = wrap(window.WebSocket);
  Object.defineProperty(window, 'WebSocket', { configurable: true, get: () => current, set: (v) => { current = wrap(v); } });
}

// After a drop: lets the page's clock run in 15 s steps, each once the last
// attempt has closed, and answers the gaps between a socket's closing and
// the next attempt ("500,1000,...").
async function delaysAfterDrop(page) {
  const sockets = () => page.evaluate(() => window.__sockets);
  const settled = () => until('the last attempt to close', async () => (await sockets()).every((x) => x.closed !== null));
  for (let i = 0; i < 7; ++i) {
    await settled();
    await page.clock.runFor(15000);
  }
  await settled();
  const s = await sockets();
  const delays = [];
  for (let i = 1; i < s.length && delays.length < 7; ++i) delays.push(s[i].created - s[i - 1].closed);
  return delays.join(',');
}

// Resolves once the page has had the daemon's answer to its update.get
// (the response frame received, then a turn of the page's task queue, which
// the paused fake clock does not hold: a MessageChannel, not a timer).
function daemonUpdateAnswer(page) {
  return new Promise((resolve) => {
    page.on('websocket', (ws) => {
      const asked = new Set();
      const parse = (payload) => { try { return JSON.parse(payload); } catch { return {}; } };
      ws.on('framesent', (f) => { const m = parse(f.payload); if (m.method === 'update.get') asked.add(m.id); });
      ws.on('framereceived', (f) => {
        const m = parse(f.payload);
        if (m.kind === 'response' && asked.has(m.id)) resolve(page.evaluate(() => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); })));
      });
    });
  });
}

const cases = {
  // / loads the start page, its style sheets (integrity), the module and the
  // WebAssembly (CSP) and shows the sign-in screen without one console error.
  async load(browser, daemon) {
    const context = await browser.newContext();
    const page = await watchedPage(context);
    const res = await page.goto(daemon.base + '/');
    check(res.status() === 200, `GET / answered ${res.status()}`);
    check(/script-src [^;]*'sha256-/.test(res.headers()['content-security-policy'] || ''), 'the CSP hashes the inline script');
    await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
    // No password yet: the warning (the 409 text).
    await text(page, 'Henüz parola belirlenmemiş.').waitFor();
    check(await page.evaluate(() => document.documentElement.lang) === 'tr', 'document language tr');
    check(await page.evaluate(() => typeof window.tarnwell === 'object'), 'the loader exports are published on window');
    const fontsLoaded = await page.evaluate(async () => { await document.fonts.ready; return getComputedStyle(document.body).backgroundColor; });
    check(fontsLoaded === 'rgb(10, 11, 11)', `page colour ${fontsLoaded}`);
    // A client-side route gets the same start page.
    await page.goto(daemon.base + '/chat/abc');
    await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
    check(page.problems.length === 0, page.problems.join('\n'));
  },

  // A ticket from `tarnwell open` signs in and leaves the address without its
  // fragment; the same (now used) ticket shows the form.
  async ticket(browser, daemon) {
    daemon.setPassword('correct horse');
    const address = daemon.openAddress();
    check(address.includes('/#ticket='), `opened ${address}`);
    const first = await watchedPage(await browser.newContext());
    await first.goto(address);
    await first.locator('nav.sidebar').waitFor();
    check(!first.url().includes('#'), `address kept its fragment: ${first.url()}`);
    const again = await watchedPage(await browser.newContext());
    await again.goto(address);
    await again.getByRole('button', { name: 'Giriş yap' }).waitFor();
    check(!again.url().includes('#'), `address kept its fragment: ${again.url()}`);
  },

  // The form: a wrong password, then the right one; the button reads
  // "Giriş yapılıyor…" while the call runs.
  async password(browser, daemon) {
    daemon.setPassword('correct horse');
    const page = await watchedPage(await browser.newContext());
    await page.goto(daemon.base + '/');
    check(await text(page, 'Henüz parola belirlenmemiş.').count() === 0, 'no warning once a password is set');
    await page.getByLabel('Parola').fill('wrong');
    await page.getByRole('button', { name: 'Giriş yap' }).click();
    await text(page, 'Parola yanlış.').waitFor();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/auth/login', async (route) => { await held; await route.continue(); });
    await page.getByLabel('Parola').fill('correct horse');
    await page.getByRole('button', { name: 'Giriş yap' }).click();
    await page.getByRole('button', { name: 'Giriş yapılıyor…' }).waitFor();
    release();
    await page.locator('nav.sidebar').waitFor();
    // Signed in: a reload goes straight to the shell.
    await page.reload();
    await page.locator('nav.sidebar').waitFor();
  },

  // Five wrong passwords each give "Parola yanlış.", the sixth the wait.
  async lockout(browser, daemon) {
    daemon.setPassword('correct horse');
    const page = await watchedPage(await browser.newContext());
    await page.goto(daemon.base + '/');
    const error = page.getByRole('alert');
    let last = '';
    for (let i = 1; i <= 6; ++i) {
      await page.getByLabel('Parola').fill(`wrong ${i}`);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
      await page.getByRole('button', { name: 'Giriş yap' }).click();
      await answered;
      await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
      await error.waitFor();
      last = await error.textContent();
      if (i <= 5) check(last === 'Parola yanlış.', `attempt ${i}: ${last}`);
    }
    check(/^Çok fazla hatalı deneme, biraz bekle \(1[45] dk\)$/.test(last), `sixth attempt: ${last}`);
  },

  // The hint follows the browser's language.
  async hints(browser, daemon) {
    const expect = { 'en-GB': 'Open the panel from the Tarnwell menu or run tarnwell open.',
      'tr-TR': 'Paneli Tarnwell menüsünden aç veya tarnwell open komutunu çalıştır.',
      'de-DE': 'Paneli Tarnwell menüsünden aç veya tarnwell open komutunu çalıştır.' };
    // The three pages load at once: each is a context of its own.
    await Promise.all(Object.entries(expect).map(async ([locale, hint]) => {
      const page = await watchedPage(await browser.newContext({ locale }));
      await page.goto(daemon.base + '/');
      const shown = await page.locator('.hint').textContent();
      check(shown === hint, `${locale}: ${shown}`);
    }));
  },

  // The update card follows the answers of the update endpoints, fed here
  // through page.route: the 30-minute look on the page's fake clock, then
  // "Güncelle".
  async update(browser, daemon) {
    daemon.setPassword('correct horse');
    const context = await browser.newContext();
    await pausedClock(context, new Date('2026-01-05T09:00:01Z'));
    const page = await watchedPage(context);
    let answer = {};
    let installs = 0;
    await page.route('**/api/update/look', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
    await page.route('**/api/update/check', (route) => { ++installs; route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }); });
    // The shell also asks the real daemon (update.get over the WebSocket)
    // once it is connected, and shows that answer whenever it comes: the
    // card is fed through the routes only after it has landed.
    const daemonAnswered = daemonUpdateAnswer(page);
    await signIn(page, daemon, 'correct horse');
    await Promise.race([daemonAnswered, new Promise((_, fail) => setTimeout(() => fail(new Error('the daemon never answered update.get')), 30000).unref())]);
    const card = page.locator('.update-card');
    const states = [
      [{ current: '1.0.0', status: 'available', latest: '1.2.0' }, 'Tarnwell 1.2.0 hazır', 'Güncelle'],
      [{ current: '1.0.0', status: 'installing', latest: '1.2.0', stage: 'downloading', progress: 0.42 }, 'İndiriliyor %42'],
      [{ current: '1.0.0', status: 'installing', latest: '1.2.0', stage: 'verifying' }, 'Doğrulanıyor'],
      [{ current: '1.0.0', status: 'waiting', latest: '1.2.0' }, 'İşlerin bitmesi bekleniyor'],
      [{ current: '1.0.0', status: 'error', latest: '1.2.0', message: 'x' }, 'Güncelleme başarısız'],
      [{ current: '1.0.0', status: 'manual', latest: '1.3.0' }, 'Tarnwell 1.3.0', 'İndir'],
      [{ current: '1.2.0', status: 'up_to_date', latest: '1.2.0', last: { result: 'updated', from: '1.0.0', to: '1.2.0', at: 1 } }, '1.2.0 kuruldu'],
      [{ current: '1.0.0', status: 'idle', latest: null, last: { result: 'rolled_back', from: '1.0.0', to: '1.2.0', at: 1 } }, '1.0.0 sürümüne geri dönüldü'],
    ];
    for (const [info, line, control] of states) {
      answer = info;
      await page.clock.runFor(30 * 60 * 1000);
      await until(`card "${line}"`, async () => (await card.isVisible()) && (await card.textContent()).includes(line));
      if (control === 'Güncelle') {
        answer = { ...info, status: 'installing', stage: 'installing' };
        await card.getByRole('button', { name: 'Güncelle' }).click();
        await until('card "Kuruluyor"', async () => (await card.textContent()).includes('Kuruluyor'));
        check(installs === 1, `installs ${installs}`);
      }
      if (control === 'İndir') {
        const link = card.getByRole('link', { name: 'İndir' });
        check((await link.getAttribute('target')) === '_blank', 'the download opens in a new tab');
        check((await link.getAttribute('rel')).includes('noopener'), 'without an opener');
      }
    }
    answer = { current: '1.0.0', status: 'up_to_date', latest: '1.0.0' };
    await page.clock.runFor(30 * 60 * 1000);
    await until('the card to go', async () => !(await card.isVisible()));
  },

  // "Çıkış" signs out: the form, also after a reload.
  async logout(browser, daemon) {
    daemon.setPassword('correct horse');
    const page = await watchedPage(await browser.newContext());
    await signIn(page, daemon, 'correct horse');
    await page.getByRole('button', { name: 'Çıkış' }).click();
    await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
    await page.reload();
    await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
  },

  // Connected shell, then the daemon stops: the banner, "Bağlantı yok", and
  // reconnection attempts 0.5, 1, 2, 4, 8, 15, 15 s apart on the fake clock.
  async reconnect(browser, daemon) {
    daemon.setPassword('correct horse');
    await needWebSocket(daemon, 'correct horse');
    const context = await browser.newContext();
    await context.addInitScript(recordSockets);
    await pausedClock(context, new Date('2026-01-05T09:00:01Z'));
    const page = await context.newPage();
    await signIn(page, daemon, 'correct horse');
    await text(page, 'Bağlı').waitFor();
    check(await page.locator('.banner').isHidden(), 'no banner while connected');
    await daemon.stop();
    await text(page, 'Bağlantı koptu, yeniden bağlanılıyor…').waitFor();
    await text(page, 'Bağlantı yok').waitFor();
    const delays = await delaysAfterDrop(page);
    check(delays === '500,1000,2000,4000,8000,15000,15000', `delays ${delays}`);
  },

  // The same schedule against a stand-in /ws (playwright's WebSocket route):
  // requests carry params, an answer and an event fill the shell, the line drops with a
  // call in flight ("bağlantı kesildi") and every later attempt is refused.
  async reconnect_schedule(browser, daemon) {
    daemon.setPassword('correct horse');
    const context = await browser.newContext();
    await context.addInitScript(recordSockets);
    await pausedClock(context, new Date('2026-01-05T09:00:01Z'));
    const page = await context.newPage();
    const frames = [];
    let accept = true;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      if (!accept) return ws.close();
      ws.onMessage((text) => {
        const frame = JSON.parse(text);
        frames.push(frame);
        // update.get stays unanswered: the drop fails it.
        if (frame.method === 'agents.list') ws.send(JSON.stringify({ kind: 'response', id: frame.id, result: [{ id: 'a1' }, { id: 'a2' }] }));
      });
      page.dropLine = () => { accept = false; ws.close(); };
      page.pushEvent = (event) => ws.send(JSON.stringify({ kind: 'event', event }));
    });
    await signIn(page, daemon, 'correct horse');
    await text(page, 'Bağlı').waitFor();
    await until('both agents listed', async () => (await page.locator('.agent-row').count()) === 2);
    await until('both requests', async () => frames.length === 2);
    // The update card follows the daemon's update event.
    page.pushEvent({ type: 'update_changed', update: { current: '1.0.0', status: 'available', latest: '1.1.0' } });
    await text(page, 'Tarnwell 1.1.0 hazır').waitFor();
    const params = { 'agents.list': '{"include_archived":true}', 'update.get': '{}' };
    check(frames.every((f) => typeof f.id === 'number' && JSON.stringify(f.params) === params[f.method]), `frames ${JSON.stringify(frames)}`);
    check(frames.map((f) => f.method).sort().join() === 'agents.list,update.get', `methods ${frames.map((f) => f.method)}`);
    page.dropLine();
    await text(page, 'Bağlantı koptu, yeniden bağlanılıyor…').waitFor();
    await text(page, 'Bağlantı yok').waitFor();
    await page.locator('.toast.error', { hasText: 'bağlantı kesildi' }).waitFor();
    check(await delaysAfterDrop(page) === '500,1000,2000,4000,8000,15000,15000', 'schedule');
  },

  // The connected shell shows "Bağlı" and the agent list loaded over RPC.
  async connected(browser, daemon) {
    daemon.setPassword('correct horse');
    await needWebSocket(daemon, 'correct horse');
    const page = await watchedPage(await browser.newContext());
    await signIn(page, daemon, 'correct horse');
    await text(page, 'Bağlı').waitFor();
    await text(page, 'Henüz ajan yok').waitFor();
    check(page.problems.length === 0, page.problems.join('\n'));
  },
};

await runCase(cases, caseName, new Daemon(exe));
