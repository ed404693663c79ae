// Benchmark of the panel in chromium against a real daemon:
//  - navigation of a signed-in browser to the shell (connected when the
//    daemon answers the WebSocket), against its raw baseline: navigating
//    the same browser to a plain file of the daemon (the favicon);
//  - the bytes a first visit transfers, against index.html alone.
// Prints one line per measurement with its ratio; skips (77) like the
// browser tests.
//   node web_panel.mjs TARNWELL_BINARY [ROUNDS]
import { Daemon, launch } from '../web/tests/panel_rig.mjs';

const [exe, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 10);
const daemon = new Daemon(exe);
let browser;
try {
  await daemon.start();
  daemon.setPassword('bench password');
  const ws = await daemon.answersWebSocket('bench password');
  browser = await launch();

  // A first visit: every byte the panel needs, signed out (start page, style
  // sheets, loader, WebAssembly, icons, session check).
  const cold = await browser.newContext();
  const page = await cold.newPage();
  let bytes = 0;
  let indexBytes = 0;
  page.on('response', async (r) => {
    const n = (await r.body().catch(() => Buffer.alloc(0))).length;
    bytes += n;
    if (new URL(r.url()).pathname === '/') indexBytes = n;
  });
  await page.goto(daemon.base + '/');
  await page.getByRole('button', { name: 'Giriş yap' }).waitFor();
  await page.waitForLoadState('networkidle');
  console.log(`web_panel/first_visit_bytes bytes=${bytes} raw_bytes=${indexBytes} ratio=${(bytes / indexBytes).toFixed(1)}`);

  // Signed in, then timed navigations.
  await page.getByLabel('Parola').fill('bench password');
  await page.getByRole('button', { name: 'Giriş yap' }).click();
  await page.locator('nav.sidebar').waitFor();
  const ready = async () => {
    await page.locator('nav.sidebar').waitFor();
    if (ws) await page.getByText('Bağlı', { exact: true }).waitFor();
  };
  const time = async (fn) => {
    const t0 = performance.now();
    await fn();
    return performance.now() - t0;
  };
  let ours = 0;
  let raw = 0;
  for (let i = 0; i < rounds; ++i) {
    ours += await time(async () => { await page.goto(daemon.base + '/'); await ready(); });
    raw += await time(async () => { await page.goto(daemon.base + '/assets/favicon.png'); });
  }
  const target = ws ? 'connected shell' : 'shell (no WebSocket yet)';
  console.log(`web_panel/navigation_to_shell ms=${(ours / rounds).toFixed(1)} raw_ms=${(raw / rounds).toFixed(1)} ` +
              `ratio=${(ours / raw).toFixed(2)} rounds=${rounds} target="${target}"`);
} catch (e) {
  console.error(`web_panel: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await daemon.stop().catch(() => {});
  daemon.cleanup();
}
