// The jobs screen in a real browser: Debian's chromium driven by
// playwright-core (tests/peers) against a real `tarnwell serve` in a scratch
// home, the page in a time zone the test sets.
//   node browser_jobs.mjs TARNWELL_BINARY CASE
// Exit 0 passed, 1 failed, 77 skipped (chromium or playwright-core missing).
import { Daemon, check, runCase, until } from './panel_rig.mjs';

const [exe, caseName] = process.argv.slice(2);
const PASSWORD = 'correct horse';
const ZONE = 'Europe/Istanbul';

// Weekday (0 Sunday) and "HH:MM" of `ms` in `zone`.
function local(ms, zone) {
  const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, weekday: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    .formatToParts(new Date(ms));
  const get = (t) => parts.find((p) => p.type === t).value;
  return { weekday: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].indexOf(get('weekday')), time: `${get('hour')}:${get('minute')}` };
}

const cases = {
  // A command job from the weekday preset: preview, save, run, output, pause, resume, delete.
  async jobs(browser, daemon) {
    daemon.setPassword(PASSWORD);
    const context = await browser.newContext({ timezoneId: ZONE });
    const r = await context.request.post(`${daemon.base}/api/auth/login`, { headers: { origin: daemon.base }, data: { password: PASSWORD } });
    check(r.status() === 204, `login answered ${r.status()}`);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.goto(`${daemon.base}/`);
    await page.locator('.host .pill.ok').waitFor();
    await page.getByRole('link', { name: 'İşler' }).click();
    const root = page.locator('.screen.jobs');
    await root.getByText('Henüz iş yok.').waitFor();
    await root.getByText('Henüz çalıştırma yok.').waitFor();
    check(await root.getByText('Tüm işler').count() === 1 && await root.getByText('Son çalıştırmalar').count() === 1, 'headings');

    await root.getByRole('button', { name: 'Yeni iş' }).click();
    const editor = root.locator('.job-editor');
    await editor.waitFor();
    check(await editor.getByLabel('Zaman aşımı (dakika)').inputValue() === '360', 'a new job\'s time limit is 360');
    check(await editor.getByLabel('Saat dilimi').inputValue() === ZONE, 'the zone is the browser\'s');
    await editor.getByLabel('İşin adı').fill('Selam');
    await editor.getByRole('radio', { name: 'Komut' }).click();
    await editor.getByLabel('Komut', { exact: true }).fill('echo hi');
    await editor.getByRole('button', { name: 'Hafta içi 09:00' }).click();
    check(await editor.getByLabel('Zamanlama ifadesi (cron)').inputValue() === '0 9 * * 1-5', 'the preset fills the field');
    await editor.getByText('Sonraki çalışmalar:').waitFor();
    const times = editor.locator('.preview-times li');
    await until('five preview times', async () => (await times.count()) === 5);
    for (const ms of await times.evaluateAll((els) => els.map((e) => Number(e.dataset.ms)))) {
      const t = local(ms, ZONE);
      check(t.weekday >= 1 && t.weekday <= 5 && t.time === '09:00', `preview time ${new Date(ms).toISOString()}`);
    }
    // A bad expression shows the daemon's message.
    await editor.getByLabel('Zamanlama ifadesi (cron)').fill('0 9 * *');
    const error = editor.locator('.preview-error');
    await error.waitFor();
    check((await error.textContent()).startsWith('invalid cron expression: '), `error ${await error.textContent()}`);
    await editor.getByRole('button', { name: 'Hafta içi 09:00' }).click();
    await until('the preview again', async () => (await times.count()) === 5);

    await editor.getByRole('button', { name: 'Kaydet' }).click();
    await page.locator('.toast', { hasText: 'İş kaydedildi' }).waitFor();
    const row = root.locator('.jobs-list li.job', { hasText: 'Selam' });
    await row.waitFor();
    check((await row.textContent()).includes('Komut') && (await row.textContent()).includes('Tekrarlı'), `row ${await row.textContent()}`);

    await row.getByRole('button', { name: 'Şimdi çalıştır' }).click();
    await page.locator('.toast', { hasText: 'İş başlatıldı' }).waitFor();
    const run = root.locator('.runs-list li.run').first();
    await until('the run to succeed', async () => (await run.getAttribute('data-status')) === 'succeeded');
    check((await run.textContent()).includes('Başarılı') && (await run.textContent()).includes('elle'), `run ${await run.textContent()}`);
    await run.locator('.run-head').click();
    await until('the output', async () => (await root.locator('.run-output').count()) === 1);
    check(await root.locator('.run-output').textContent() === 'hi\n', 'the output is hi');

    await row.getByRole('button', { name: 'Duraklat' }).click();
    await until('paused', async () => (await row.getAttribute('data-enabled')) === 'false');
    check((await row.textContent()).includes('Duraklatıldı'), 'paused line');
    await row.getByRole('button', { name: 'Devam ettir' }).click();
    await until('resumed', async () => (await row.getAttribute('data-enabled')) === 'true');

    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await row.getByRole('button', { name: 'Sil' }).click();
    await root.getByText('Henüz iş yok.').waitFor();
    check(asked === 'Bu iş ve çalıştırma geçmişi silinsin mi?', `confirmation ${asked}`);
    check(problems.length === 0, problems.join('\n'));
  },
};

await runCase(cases, caseName, new Daemon(exe));
