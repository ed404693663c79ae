// The system and setup screens and the Markdown renderer in a real
// browser: Debian's chromium driven by playwright-core (tests/peers)
// against a real `tarnwell serve` in a scratch home.
//   node browser_screens.mjs TARNWELL_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium or playwright-core missing,
// or the daemon answers no WebSocket for the system screen).
import fs from 'node:fs';
import path from 'node:path';
import { Daemon, check, chromium, chromiumPath, runCase, skip, until } from './panel_rig.mjs';

const [exe, caseName] = process.argv.slice(2);
const PASSWORD = 'correct horse';
const REMOTE_HOST = 'panel.test';

// A browser context holding a panel session for `base` (signed in through
// the API, not the form).
async function session(browser, daemon, base = daemon.base) {
  daemon.setPassword(PASSWORD);
  const context = await browser.newContext();
  const r = await context.request.post(`${base}/api/auth/login`, { headers: { origin: base }, data: { password: PASSWORD } });
  check(r.status() === 204, `login answered ${r.status()}`);
  return context;
}

// The same through the page itself, for a name only the browser resolves.
async function pageSession(browser, daemon, base) {
  daemon.setPassword(PASSWORD);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/`);
  const status = await page.evaluate(async (password) => (await fetch('/api/auth/login', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password }) })).status, PASSWORD);
  check(status === 204, `login answered ${status}`);
  await page.close();
  return context;
}

// Page errors and console errors, but for the ones a case expects (the
// browser logs every refused request it made).
async function pageProblems(page, expected = null) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !(expected && expected.test(m.text()))) problems.push(`console: ${m.text()}`);
  });
  return problems;
}

const pill = (page, key) => page.locator(`[data-permission="${key}"] .state`);

const cases = {
  // /machine shows the snapshot and asks again every 3 s of the page's clock.
  async machine(browser, daemon) {
    daemon.setPassword(PASSWORD);
    if (!(await daemon.answersWebSocket(PASSWORD))) skip('the daemon answers no WebSocket at /ws yet');
    const context = await session(browser, daemon);
    const page = await context.newPage();
    const problems = await pageProblems(page);
    let snapshots = 0;
    page.on('websocket', (ws) => ws.on('framesent', (f) => { if (String(f.payload).includes('"system.snapshot"')) ++snapshots; }));
    // The page's clock stands still; only runFor moves it.
    const t0 = new Date();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(new Date(t0.getTime() + 1000));
    await page.goto(`${daemon.base}/`);
    await page.locator('.host .pill.ok').waitFor();
    await page.getByRole('link', { name: 'Sistem' }).click();
    const root = page.locator('.screen.machine');
    await until('the first snapshot', async () => (await root.getAttribute('data-draws')) === '1');
    const subtitle = await root.locator('.subtitle').textContent();
    check(/ (gündür|dk) açık$/.test(subtitle), `subtitle ${subtitle}`);
    const cpu = await root.getByRole('group', { name: 'İşlemci' }).textContent();
    check(cpu.includes('çekirdek') && cpu.includes('yük '), `processor gauge ${cpu}`);
    check((await root.getByRole('group', { name: 'Bellek' }).textContent()).includes('kullanımda'), 'memory gauge');
    check(await root.getByText('En çok kaynak kullanan işlemler').count() === 1, 'process heading');
    check(await root.locator('.processes tbody tr').count() > 0, 'process rows');
    const asked = snapshots;
    await page.clock.runFor(2900);
    check(snapshots === asked, 'asked again before 3 s');
    await page.clock.runFor(200);
    await until('the second snapshot', async () => (await root.getAttribute('data-draws')) === '2');
    check(snapshots === asked + 1, `${snapshots - asked} snapshots after 3 s`);
    // Leaving the screen stops the polling.
    await page.getByRole('link', { name: 'Kurulum' }).click();
    await page.clock.runFor(10000);
    check(snapshots === asked + 1, 'kept polling after leaving');
    check(problems.length === 0, problems.join('\n'));
  },

  // /setup shows the status; a grant given meanwhile turns its pill within
  // one poll; a refused action shows the daemon's text.
  async setup(browser, daemon) {
    const context = await session(browser, daemon);
    const page = await context.newPage();
    // "Show the app" is refused with 400 off an app bundle.
    const problems = await pageProblems(page, /status of 400 \(Bad Request\)/);
    await page.goto(`${daemon.base}/setup`);
    await page.getByText('Durum canlı').waitFor();
    for (const title of ['Erişilebilirlik', 'Fare ve klavye', 'Ekran kaydı', 'Ekranı telefonda izle', 'Tam disk erişimi',
      'Korumalı klasörlere erişim', 'Otomasyon', 'AppleScript ile uygulama denetimi']) {
      check(await page.getByText(title, { exact: true }).count() === 1, `row text ${title}`);
    }
    check(await pill(page, 'automation').textContent() === 'Sorulmadı', 'automation not asked');
    check(await pill(page, 'full_disk_access').textContent() === 'Gerekli', 'full disk access required');
    check(await page.getByText('İzinleri bu Mac’te aç.').isHidden(), 'the remote note on this computer');
    const status = await (await context.request.get(`${daemon.base}/api/setup/status`)).json();
    for (const [id, line] of [['claude', 'npm install -g @anthropic-ai/claude-code'], ['codex', 'npm install -g @openai/codex']]) {
      const installed = status.providers.find((p) => p.provider === id)?.installed;
      const card = await page.locator(`[data-provider="${id}"]`).textContent();
      check(installed ? card.includes('Kurulu') : card.includes(line), `${id} card: ${card}`);
    }
    check(await page.getByRole('button', { name: 'Davet linki' }).isDisabled(), 'no invitation configured');
    // Full disk access on Linux: the Safari folder of the home can be listed.
    fs.mkdirSync(path.join(daemon.dir, 'Library', 'Safari'), { recursive: true });
    await until('the pill to turn', async () => (await pill(page, 'full_disk_access').textContent()) === 'Verildi', 2000 + 3000);
    await page.getByRole('button', { name: 'Uygulamayı göster' }).click();
    await page.getByRole('alert').filter({ hasText: 'Tarnwell is not running from an app bundle' }).waitFor();
    await page.getByRole('link', { name: 'Cihazlar', exact: true }).last().click();
    await until('the devices route', async () => new URL(page.url()).pathname === '/pair');
    check(problems.length === 0, problems.join('\n'));
  },

  // Through a name of allowed_hosts the page is not on the Mac itself.
  async setup_remote(_, daemon) {
    const browser = await chromium.launch({ executablePath: chromiumPath,
      args: ['--no-sandbox', '--disable-gpu', `--host-resolver-rules=MAP ${REMOTE_HOST} 127.0.0.1`] });
    try {
      const base = `http://${REMOTE_HOST}:${daemon.port}`;
      const context = await pageSession(browser, daemon, base);
      const page = await context.newPage();
      await page.goto(`${base}/setup`);
      await page.getByText('İzinleri bu Mac’te aç.').waitFor();
      await page.getByText('Durum canlı').waitFor();
      await until('the actions to be disabled', async () => page.getByRole('button', { name: 'İzin iste' }).first().isDisabled());
    } finally {
      await browser.close();
    }
  },

  // Agent text rendered in the page: the extensions come out as elements,
  // and nothing from the text runs or becomes markup.
  async markdown(browser, daemon) {
    const page = await browser.newPage();
    const problems = await pageProblems(page);
    await page.addInitScript(() => addEventListener('tarnwell-started', (e) => { window.__tw = e.detail.wasm; }));
    await page.goto(daemon.base + '/');
    await until('the module', () => page.evaluate(() => !!window.__tw));
    const text = [
      '| a | b |', '|:-|-:|', '| `x` | ~~y~~ |', '',
      '- [ ] open', '- [x] done', '',
      '> [!WARNING]', '> careful', '',
      'Inline $x^2$ and a note[^1].', '',
      '[bad](javascript:window.__pwned=1) [good](https://example.com/a?b=1&c=2) <img src=x onerror="window.__pwned=1">', '',
      '<script>window.__pwned=1</script>', '',
      '```js', 'let a = "</code><b>";', '```', '',
      '[^1]: Foot.',
    ].join('\n');
    const seen = await page.evaluate(async (md) => {
      const el = window.__tw.renderMarkdown(md);
      document.body.appendChild(el);
      await new Promise((r) => setTimeout(r, 100));
      const q = (s) => el.querySelectorAll(s);
      return {
        pwned: !!window.__pwned,
        scripts: q('script, img, b, iframe').length,
        links: [...q('a')].map((a) => a.getAttribute('href')),
        aligns: [...q('th')].map((t) => t.getAttribute('align')),
        boxes: [...q('input[type=checkbox]')].map((b) => `${b.disabled}/${b.checked}`),
        del: q('td del').length,
        alert: q('.markdown-alert.markdown-alert-warning').length,
        math: q('span.math.math-inline').length,
        code: el.querySelector('code.language-js')?.textContent,
        raw: [...q('p.raw-html')].map((p) => p.textContent),
        footnote: q('section.footnotes li').length,
        bad: [...q('p')].some((p) => p.textContent.includes('bad') && !p.querySelector('a[href^="javascript"]')),
      };
    }, text);
    check(!seen.pwned, 'text from Markdown ran');
    check(seen.scripts === 0, `${seen.scripts} elements from raw HTML`);
    check(!seen.links.some((h) => /^javascript:/i.test(h)), `links ${seen.links}`);
    check(seen.links.includes('https://example.com/a?b=1&c=2'), `links ${seen.links}`);
    check(seen.aligns.join() === 'left,right', `aligns ${seen.aligns}`);
    check(seen.boxes.join() === 'true/false,true/true', `boxes ${seen.boxes}`);
    check(seen.del === 1 && seen.alert === 1 && seen.math === 1 && seen.footnote === 1 && seen.bad, JSON.stringify(seen));
    check(seen.code === 'let a = "</code><b>";\n', `code ${seen.code}`);
    check(seen.raw.join('|') === '<script>window.__pwned=1</script>', `raw ${seen.raw}`);
    check(problems.length === 0, problems.join('\n'));
  },
};

const remote = caseName === 'setup_remote';
await runCase(cases, caseName, new Daemon(exe, remote ? `allowed_hosts = ["${REMOTE_HOST}"]\n` : ''), !remote);
