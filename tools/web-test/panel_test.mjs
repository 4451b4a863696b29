// The web panel in a real browser (Debian's chromium, headless, driven by playwright-core):
// torvane-sim --web starts paused on the demonstration card; the test steps device time until
// the update writes flash, pulls the card out and sees the device's error on the panel and in
// its log; then restarts with the card, runs as fast as it can until the log says the updater
// cleans up (a pause armed on that text), pulls the card again and sees "SD I/O error". A full-page screenshot goes to the folder given.
//
// node panel_test.mjs TORVANE_SIM CARD_FOLDER SCREENSHOT_FOLDER
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [simulator, card, screens] = process.argv.slice(2);
if (!simulator || !card || !screens) {
  console.error('usage: node panel_test.mjs TORVANE_SIM CARD_FOLDER SCREENSHOT_FOLDER');
  process.exit(2);
}
mkdirSync(screens, { recursive: true });
for (const old of ['panel.png', 'panel-failed.png']) rmSync(join(screens, old), { force: true });

const device = spawn(simulator, ['--web', '0', '--card', card, '--paused', '--record', join(screens, 'panel.scenario')],
  { stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
device.stderr.on('data', (data) => { output += data; });
let exited = null;
device.on('exit', (code, signal) => { exited = { code, signal }; });
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('torvane-sim did not say where its panel is')), 20000);
  device.stdout.on('data', (data) => {
    output += data;
    const found = /panel on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
    if (found) { clearTimeout(timer); resolve(found[1]); }
  });
  device.on('exit', () => reject(new Error('torvane-sim ended before its panel was up:\n' + output)));
});

// The panel answers on the loopback address only, to requests naming it, and takes controls only
// with the panel's own header (another site's page in the same browser cannot send it).
const ask = (options, body) => new Promise((resolve) => {
  const req = httpRequest({ timeout: 3000, ...options }, (response) => { response.resume(); resolve(response.statusCode); });
  req.on('error', (error) => resolve(error.code));
  req.on('timeout', () => { req.destroy(); resolve('timeout'); });
  req.end(body);
});
const port = Number(new URL(url).port);
const refusals = [
  ['a control without the panel header', await ask({ host: '127.0.0.1', port, method: 'POST', path: '/api/control' }, 'card-remove'), 403],
  ['a request naming another host', await ask({ host: '127.0.0.1', port, path: '/api/state', headers: { Host: 'example.test:' + port } }), 403],
  ['an unknown control', await ask({ host: '127.0.0.1', port, method: 'POST', path: '/api/control', headers: { 'X-Torvane-Panel': '1' } }, 'format-card'), 400],
];
for (const addresses of Object.values(networkInterfaces())) {
  for (const a of addresses) {
    if (a.family === 'IPv4' && !a.internal) refusals.push(['the address ' + a.address, await ask({ host: a.address, port, path: '/' }), 'ECONNREFUSED']);
  }
}
for (const [what, got, expected] of refusals) {
  if (got !== expected) {
    console.error(`FAILED: ${what}: ${got}, expected ${expected}`);
    device.kill('SIGKILL');
    process.exit(1);
  }
}

const profile = mkdtempSync(join(tmpdir(), 'torvane-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1440, height: 1000 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? await context.newPage();
const problems = [];
page.on('pageerror', (error) => problems.push('page error: ' + error.message));
page.on('requestfailed', (request) => {
  // The page asks for nothing beyond the panel itself.
  if (!request.url().startsWith(url)) problems.push('request outside the panel: ' + request.url());
});

let failed = false;
try {
  await page.goto(url);
  const stage = () => page.locator('#stage').textContent();
  const deviceMs = async () => parseFloat(await page.locator('#time').textContent());
  // Steps device time by `ms` and waits until the panel shows the device got there.
  const step = async (ms) => {
    const before = await deviceMs();
    await page.fill('#step-ms', String(ms));
    await page.click('#step');
    await page.waitForFunction(([id, target]) => parseFloat(document.getElementById(id).textContent) >= target,
      ['time', before + ms - 0.5], { timeout: 20000 });
  };
  const stepUntil = async (pattern, ms, limit) => {
    for (let i = 0; i < limit; ++i) {
      if (pattern.test(await stage())) return;
      await step(ms);
    }
    throw new Error(`the stage never showed ${pattern}; it shows "${await stage()}" at ${await deviceMs()} ms`);
  };
  const waitForText = (selector, text) => page.waitForFunction(
    ([s, t]) => document.querySelector(s).textContent.includes(t), [selector, text], { timeout: 30000 });

  // The panel's displays are drawn.
  await step(250);
  await stepUntil(/Writing flash/, 10, 60);
  console.log(`panel: "${await stage()}" at ${await deviceMs()} ms: the card comes out`);
  await page.click('text=remove card');
  await page.click('button[data-control="resume"]');
  await waitForText('#stage', 'Flash write error');
  await waitForText('#log', 'Error: Flash write error');
  await waitForText('#card', 'slot empty');

  // Again on a fresh board, up to the resources: the card comes out as they are unpacked.
  await page.click('button[data-control="pause"]');
  await page.fill('#card-dir', card);
  await page.click('#restart');
  await waitForText('#run-badge', 'run 2');
  await page.fill('#pause-at', 'Cleaning up files');
  await page.click('#pause-at-go');
  await page.click('button[data-control="speed max"]');
  await page.click('button[data-control="resume"]');
  await waitForText('#stage', 'Cleaning up files');
  await waitForText('#pace-badge', 'paused');
  console.log(`panel: "${await stage()}" at ${await deviceMs()} ms: the card comes out`);
  await page.click('text=remove card');
  await page.click('button[data-control="resume"]');
  await waitForText('#stage', 'SD I/O error');
  await waitForText('#log', 'Error: SD I/O error');
  // Both displays were drawn from the device's pictures.
  for (const id of ['oled', 'front']) {
    const lit = await page.evaluate((canvasId) => {
      const canvas = document.getElementById(canvasId);
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) ++count;
      return count;
    }, id);
    if (lit === 0) throw new Error(`the ${id} canvas is dark`);
  }
  await page.click('button[data-control="pause"]');
  await waitForText('#pace-badge', 'paused');
  await page.screenshot({ path: join(screens, 'panel.png'), fullPage: true });
  console.log('panel: screenshot ' + join(screens, 'panel.png'));
  if (problems.length) throw new Error(problems.join('\n'));
  if (exited) throw new Error('torvane-sim ended during the test: ' + JSON.stringify(exited));
} catch (error) {
  failed = true;
  console.error('FAILED: ' + error.message);
  try { await page.screenshot({ path: join(screens, 'panel-failed.png'), fullPage: true }); } catch {}
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  // Ctrl-C's way out: the session closes its scenario with an "end" and exits 0.
  const ended = exited ? Promise.resolve() : new Promise((resolve) => device.on('exit', resolve));
  device.kill('SIGINT');
  await ended;
  writeFileSync(join(screens, 'torvane-sim.log'), output);
  if (!failed && !(exited && exited.code === 0)) {
    failed = true;
    console.error('FAILED: torvane-sim did not end cleanly: ' + JSON.stringify(exited));
  }
}
process.exit(failed ? 1 : 0);
