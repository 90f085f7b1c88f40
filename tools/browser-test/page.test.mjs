// The dev_core page in headless Chromium, with a real driver process running
// against the same dev_core: the page lists the driver's device with the
// brightness it reported, moving the slider makes the driver follow, and a
// dimming.set sent from the page reaches the driver too.
//
//   node page.test.mjs --dev-core PATH --driver PATH [--chromium PATH] [--screenshot FILE]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const { values: opts } = parseArgs({
  options: {
    'dev-core': { type: 'string' },
    driver: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    screenshot: { type: 'string' },
  },
});
if (!opts['dev-core'] || !opts.driver) {
  console.error('usage: node page.test.mjs --dev-core PATH --driver PATH [--chromium PATH]');
  process.exit(2);
}

const WAIT_MS = 15000;  // the most any step may take; the driver looks every 250 ms
const DEVICE_ID = '6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';

// A child process whose standard output is kept line by line.
function startProcess(path, args, env = {}) {
  const child = spawn(path, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = { child, lines: [], stderr: '', exited: null, waiters: [] };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', chunk => {
    partial += chunk;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      proc.lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
    proc.waiters.forEach(w => w());
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', chunk => { proc.stderr += chunk; });
  proc.exit = new Promise(resolve => child.on('exit', (code, signal) => {
    proc.exited = { code, signal };
    proc.waiters.forEach(w => w());
    resolve(proc.exited);
  }));
  return proc;
}

// Resolves with the first output line that matches `re`.
function waitForLine(proc, re, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
    const check = () => {
      const line = proc.lines.find(l => re.test(l));
      if (line !== undefined) {
        clearTimeout(timer);
        resolve(line);
      } else if (proc.exited) {
        clearTimeout(timer);
        reject(new Error(`${what}: the process ended (${JSON.stringify(proc.exited)}): ${proc.stderr}`));
      }
    };
    proc.waiters.push(check);
    check();
  });
}

async function stopProcess(proc, signal) {
  if (!proc.exited) proc.child.kill(signal);
  return proc.exit;
}

// Waits until the row of `id` shows `text` as its reported brightness.
function waitForReported(page, id, text) {
  return page.waitForFunction(([id, text]) => {
    const row = [...document.querySelectorAll('tr[data-device]')].find(r => r.dataset.device === id);
    return row && row.querySelector('.reported').textContent === text;
  }, [id, text], { timeout: WAIT_MS, polling: 50 });
}

function rowOf(page, id) {
  return page.locator(`tr[data-device="${id}"]`);
}

test('the page follows a driver that runs against dev_core', async t => {
  const core = startProcess(opts['dev-core'], ['--grpc-addr', '127.0.0.1:0', '--http-addr', '127.0.0.1:0']);
  t.after(() => stopProcess(core, 'SIGKILL'));
  const listening = await waitForLine(core, /^dev_core listening /, 'dev_core to listen');
  const [, grpcAddr, httpAddr] = listening.match(/grpc=(\S+) http=(\S+)/);
  const base = `http://${httpAddr}`;

  const dir = mkdtempSync(join(tmpdir(), 'dev-core-browser-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const config = join(dir, 'config.json');
  writeFileSync(config, '{"initial_brightness":25}');
  const driver = startProcess(opts.driver, ['-device_id', DEVICE_ID, '-config', config], {
    CORE_GRPC_ADDR: grpcAddr,
    CORE_HTTP_ADDR: base,
  });
  t.after(() => stopProcess(driver, 'SIGKILL'));

  const browser = await chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    // Root in a container has no user namespaces for Chromium's sandbox.
    args: ['--no-sandbox'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const pageErrors = [];
  page.on('pageerror', err => pageErrors.push(err.message));
  page.on('console', msg => { if (msg.type() === 'error') pageErrors.push(msg.text()); });

  try {
    await page.goto(base);

    // The driver reports its initial brightness at start; the page shows it.
    await waitForReported(page, DEVICE_ID, '25');
    const row = rowOf(page, DEVICE_ID);
    assert.equal(await row.locator('.tag').textContent(), 'DRIVER');

    // Drag the slider's thumb from the left end to about 70 % of the track.
    const slider = row.locator('input[type=range]');
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + 4, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, y, { steps: 12 });
    await page.mouse.up();
    const dragged = Number(await slider.inputValue());
    assert.ok(dragged > 50 && dragged < 90, `the slider moved to ${dragged}`);
    await waitForReported(page, DEVICE_ID, String(dragged));
    assert.equal(await row.locator('.tag').textContent(), 'USER');

    // Five steps down with the keyboard.
    await slider.focus();
    for (let i = 0; i < 5; i++) await slider.press('ArrowLeft');
    await waitForReported(page, DEVICE_ID, String(dragged - 5));

    // Without a desired value, a dimming.set from another driver rules.
    await row.locator('button', { hasText: '✕' }).click();
    await page.waitForFunction(async id => {
      const res = await fetch(`/v1/devices?id=${encodeURIComponent(id)}`);
      const rec = await res.json();
      return rec.meta_json.controls.brightness === undefined;
    }, DEVICE_ID, { timeout: WAIT_MS, polling: 50 });
    await page.fill('#send-value', '33');
    await page.click('#send-button');
    await waitForReported(page, DEVICE_ID, '33');
    assert.equal(await row.locator('.tag').textContent(), 'DRIVER');
    const log = await page.locator('#log').textContent();
    assert.match(log, /dev_panel → light_dimmer dimming\.set \{"value":33\}/);

    if (opts.screenshot) await page.screenshot({ path: opts.screenshot, fullPage: true });
    assert.deepEqual(pageErrors, []);
  } catch (err) {
    console.error('--- driver output ---\n' + driver.lines.join('\n') + '\n' + driver.stderr);
    console.error('--- dev_core output ---\n' + core.lines.join('\n') + '\n' + core.stderr);
    throw err;
  }

  // Both stop cleanly: the driver first, so that its open poll is answered
  // by dev_core as it closes the bus.
  driver.child.kill('SIGINT');
  await new Promise(resolve => setTimeout(resolve, 300));
  core.child.kill('SIGTERM');
  const [driverExit, coreExit] = await Promise.all([driver.exit, core.exit]);
  assert.deepEqual(driverExit, { code: 0, signal: null }, driver.stderr);
  assert.equal(driver.lines.at(-1), '{"status":"stopped"}');
  assert.deepEqual(coreExit, { code: 0, signal: null }, core.stderr);
});
