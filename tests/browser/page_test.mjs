// Drives Debian's chromium (headless) against a running tarvik-sim's operator page.
//   node page_test.mjs TLS_PORT HTTP_PORT PASSPHRASE OUTDIR
// Prints "key=value" lines the system test reads; exits 1 with "fail=..." on a failure.
// Every wait is for a condition, with a generous deadline.
import { chromium } from 'playwright-core';

const [tlsPort, httpPort, pass, outDir] = process.argv.slice(2);
const base = `https://127.0.0.1:${tlsPort}/`;
const DEADLINE = 60000;

function out(k, v) { console.log(`${k}=${v}`); }
function fail(what) { console.log(`fail=${what}`); process.exitCode = 1; }

async function panelState() {
  const r = await fetch(`http://127.0.0.1:${httpPort}/state`);
  return r.json();
}

async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: DEADLINE, polling: 100 });
    return true;
  } catch (e) {
    fail(`${what} (${e.message.split('\n')[0]})`);
    return false;
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--ignore-certificate-errors', '--use-fake-ui-for-media-stream',
         '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  const resp = await page.goto(base);
  out('status', resp.status());
  out('csp', JSON.stringify(resp.headers()['content-security-policy'] || ''));

  // A wrong passphrase is refused and said so.
  await page.fill('#pass', pass + 'x');
  await page.click('#connect');
  if (await waitFor(page, () => document.getElementById('conn').textContent === 'refused', null, 'wrong passphrase not shown as refused'))
    out('refused_text', JSON.stringify(await page.textContent('#loginMsg')));

  // The right one, retried while the controller's back-off lasts.
  await page.fill('#pass', pass);
  const end = Date.now() + DEADLINE;
  let attempts = 0;
  for (;;) {
    attempts++;
    await page.click('#connect');
    const ok = await page.waitForFunction(() => {
      const c = document.getElementById('conn').textContent;
      return c === 'connected' || c === 'refused' ? c : false;
    }, null, { timeout: DEADLINE, polling: 100 }).then((h) => h.jsonValue()).catch(() => 'timeout');
    if (ok === 'connected') break;
    if (Date.now() > end) { fail('no login with the right passphrase'); break; }
    await page.waitForTimeout(1000);
  }
  out('login_attempts', attempts);
  out('stored', JSON.stringify(await page.evaluate(() => localStorage.getItem('tarvik.passphrase'))));

  // Live readings against the controller's own: a steady drive gives steady values.
  await waitFor(page, () => document.getElementById('fwd').textContent !== '–' && document.getElementById('freq').dataset.hz,
                null, 'no status or frequency on the page');
  await page.waitForTimeout(500);
  const fwd = parseFloat(await page.textContent('#fwd'));
  const swr = parseFloat(await page.textContent('#swr'));
  const s = await panelState();
  out('page_fwd', fwd);
  out('page_swr', swr);
  out('panel_fwd', s.fwd_w);
  out('panel_swr', s.swr);
  out('page_freq', await page.evaluate(() => document.getElementById('freq').dataset.hz));

  // The spectrum canvas has been drawn on (more than its background).
  await waitFor(page, () => window.tarvikPage.state().spLines > 3, null, 'no spectrum lines');
  out('spectrum_lit', await page.evaluate(() => {
    const c = document.getElementById('spectrum');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 100) lit++;
    return lit;
  }));

  // A frequency typed on the page goes to the transceiver and comes back.
  await page.fill('#freqIn', '14074.000');
  await page.press('#freqIn', 'Enter');
  if (await waitFor(page, () => document.getElementById('freq').dataset.hz === '14074000', null, 'new frequency not shown'))
    out('page_freq_after', await page.evaluate(() => document.getElementById('freq').dataset.hz));

  // Capture audio decoded in the page, its level measured there.
  if (await waitFor(page, () => window.tarvikPage.state().decoded > 50, null, 'no audio frames decoded')) {
    out('audio_decoded', await page.evaluate(() => window.tarvikPage.state().decoded));
    out('audio_level_dbfs', await page.textContent('#audioLevel'));
  }
  await page.click('#listen');

  // The fake microphone as "SO" frames.
  await page.click('#mic');
  if (await waitFor(page, () => window.tarvikPage.state().micFrames > 100, null, 'no microphone frames sent'))
    out('mic_frames', await page.evaluate(() => window.tarvikPage.state().micFrames));
  out('audio_latency_ms', await page.textContent('#audioLatency'));

  // A page that stops answering (a tab held up for two seconds) loses its session: the
  // controller ends a silent one. The page says so and logs in again by itself.
  await page.evaluate(() => { const t = Date.now(); while (Date.now() - t < 2000); });
  if (await waitFor(page, () => window.tarvikPage.state().drops >= 1 && window.tarvikPage.state().sessions >= 2 &&
                              document.getElementById('conn').textContent === 'connected', null, 'no reconnection after a drop')) {
    const r = await page.evaluate(() => window.tarvikPage.state());
    out('sessions', r.sessions);
    out('drops', r.drops);
  }
  out('rtt', await page.textContent('#rtt'));

  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: `${outDir}/page-laptop.png`, fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${outDir}/page-phone.png`, fullPage: true });
  out('page_errors', JSON.stringify(errors.filter((e) => !/favicon|Password forms/.test(e))));
  await page.click('#mic');
  await page.click('#logout');
} catch (e) {
  fail(`exception ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
}
if (process.exitCode !== 1) out('done', 1);
