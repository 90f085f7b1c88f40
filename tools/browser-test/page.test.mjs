// The dev_core page in headless Chromium, with a real driver process running
// against the same dev_core: the page lists the driver's device with the
// brightness it reported, moving the slider makes the driver follow, and a
// dimming.set sent from the page reaches the driver too. Around it, a house of
// 100 devices: the table stays sorted by id and filters by id, and the chart
// of the driver's device shows its desired and reported brightness live.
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

// Creates (or updates) a device through the admin API.
async function putDevice(base, id, brightness) {
  const res = await fetch(`${base}/v1/devices?id=${encodeURIComponent(id)}`, {
    method: 'PUT', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ brightness }),
  });
  assert.equal(res.status, 200, await res.text());
}

// The ids of the device rows in table order, all or only the shown ones.
function rowIds(page, { shown = false } = {}) {
  return page.$$eval('tr[data-device]', (rows, shown) =>
    rows.filter(r => !shown || !r.hidden).map(r => r.dataset.device), shown);
}

// Waits until the open chart shows every wanted mark: `desired` values and
// `reported` "value/SOURCE" pairs; `last` is the newest report's pair, which
// with `recent` must sit at the right edge of the plot (about the last tenth
// of it: it was just made).
async function waitForChart(page, want, what) {
  try {
    await page.waitForFunction(want => {
      const svg = document.querySelector('tr.chart-row svg.chart');
      if (!svg || svg.closest('tr').hidden) return false;
      const desired = [...svg.querySelectorAll('.m-desired')].map(m => m.dataset.value);
      const reports = [...svg.querySelectorAll('.m-reported')];
      const reported = reports.map(m => `${m.dataset.value}/${m.dataset.source}`);
      if (!(want.desired || []).every(v => desired.includes(v))) return false;
      if (!(want.reported || []).every(v => reported.includes(v))) return false;
      if (want.desired && svg.querySelector('.series-desired').getAttribute('d') === '') return false;
      if (want.reported && svg.querySelector('.series-reported').getAttribute('d') === '') return false;
      if (want.last && reported.at(-1) !== want.last) return false;
      if (want.recent) {
        if (reports.length === 0) return false;
        const box = reports.at(-1).getBBox();
        const width = svg.viewBox.baseVal.width;
        if (box.x + box.width / 2 < width * 0.9) return false;
      }
      return true;
    }, want, { timeout: WAIT_MS, polling: 50 });
  } catch (err) {
    const seen = await page.evaluate(() => {
      const svg = document.querySelector('tr.chart-row svg.chart');
      return svg ? svg.outerHTML.slice(0, 4000) : 'no chart';
    });
    throw new Error(`chart never showed ${what} ${JSON.stringify(want)}; it holds: ${seen}`);
  }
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

  // A house: 99 more devices, created in a shuffled order, about half before
  // the page loads and the rest while it runs; every fourth has a desired value.
  const others = Array.from({ length: 99 }, (_, i) => `light-${String((i * 37) % 99).padStart(3, '0')}`);
  const desiredOf = id => (Number(id.slice(-3)) % 4 === 0 ? Number(id.slice(-3)) : null);
  const early = others.slice(0, 50), late = others.slice(50);
  for (const id of early) await putDevice(base, id, desiredOf(id));

  try {
    await page.goto(base);

    // The driver reports its initial brightness at start; the page shows it.
    await waitForReported(page, DEVICE_ID, '25');
    const row = rowOf(page, DEVICE_ID);
    assert.equal(await row.locator('.tag').textContent(), 'DRIVER');

    await t.test('100 devices: sorted by id, compact, filtered by id', async () => {
      // One after the other, over one kept-alive connection: the test holds
      // no more of dev_core's connections than the page and the driver do.
      for (const id of late) await putDevice(base, id, desiredOf(id));
      const all = [DEVICE_ID, ...others].sort();
      await page.waitForFunction(n => document.querySelectorAll('tr[data-device]').length === n,
                                 all.length, { timeout: WAIT_MS, polling: 50 });
      assert.deepEqual(await rowIds(page), all);
      assert.equal(await page.textContent('#device-count'), '100 devices');
      // Desired values loaded at start and arriving live both show.
      const withDesired = ids => ids.find(id => desiredOf(id) !== null);
      for (const id of [withDesired(early), withDesired(late)]) {
        assert.equal(await rowOf(page, id).locator('output').textContent(), String(desiredOf(id)));
      }

      // Rows stay compact: one line each, so a screen shows dozens.
      const heights = await page.$$eval('tr[data-device]', rows => rows.map(r => r.getBoundingClientRect().height));
      assert.ok(Math.max(...heights) <= 36, `rows are up to ${Math.max(...heights)} px high`);

      const cases = [
        { filter: 'light-04', shown: others.filter(id => id.startsWith('light-04')).sort(), count: '10 of 100 devices' },
        { filter: ' 6F1C ', shown: [DEVICE_ID], count: '1 of 100 devices' },
        { filter: '-09', shown: ['light-090', 'light-091', 'light-092', 'light-093', 'light-094', 'light-095',
                                 'light-096', 'light-097', 'light-098'], count: '9 of 100 devices' },
        { filter: 'no such device', shown: [], count: '0 of 100 devices' },
        { filter: '', shown: all, count: '100 devices' },
      ];
      for (const c of cases) {
        await page.fill('#device-filter', c.filter);
        assert.deepEqual(await rowIds(page, { shown: true }), c.shown, `filter ${JSON.stringify(c.filter)}`);
        assert.equal(await page.textContent('#device-count'), c.count, `filter ${JSON.stringify(c.filter)}`);
        assert.equal(await page.isVisible('#no-match'), c.shown.length === 0, `filter ${JSON.stringify(c.filter)}`);
      }

      // A device that arrives while a filter is set takes its sorted place and
      // shows only if it matches.
      await page.fill('#device-filter', 'light-04');
      await putDevice(base, 'light-04a', null);
      await putDevice(base, 'a-late-lamp', null);
      await page.waitForFunction(() => document.querySelectorAll('tr[data-device]').length === 102, null,
                                 { timeout: WAIT_MS, polling: 50 });
      assert.deepEqual(await rowIds(page), [...all, 'light-04a', 'a-late-lamp'].sort());
      assert.deepEqual((await rowIds(page, { shown: true })).slice(-2), ['light-049', 'light-04a']);
      assert.equal(await page.textContent('#device-count'), '11 of 102 devices');
      await page.fill('#device-filter', '');
    });

    await t.test('the chart opens and follows the slider, the keys and a message', async () => {
      await row.locator('button.open').click();
      assert.equal(await row.locator('button.open').getAttribute('aria-expanded'), 'true');
      assert.equal(await page.locator('tr.chart-row').count(), 1);
      // The history from the journal: the initial report, no desired value yet.
      await waitForChart(page, { reported: ['25/DRIVER'], last: '25/DRIVER', recent: true }, 'the initial report');
      assert.equal(await page.locator('tr.chart-row svg.chart .m-desired').count(), 0);
      for (const text of ['desired', 'reported', 'DRIVER', 'USER']) {
        assert.match(await page.textContent('tr.chart-row .legend'), new RegExp(text));
      }

      // Drag the slider's thumb from the left end to about 70 % of the track.
      const slider = row.locator('input[type=range]');
      await slider.scrollIntoViewIfNeeded();
      const box = await slider.boundingBox();
      const y = box.y + box.height / 2;
      // The value is the one of the change event that ends the drag: a loaded
      // renderer may still be handling the moves when the mouse is up.
      await slider.evaluate(el => {
        window.dragEnded = null;
        el.addEventListener('change', () => { window.dragEnded = Number(el.value); }, { once: true });
      });
      await page.mouse.move(box.x + 4, y);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.7, y, { steps: 12 });
      await page.mouse.up();
      const ended = await page.waitForFunction(() => window.dragEnded !== null && { value: window.dragEnded },
                                               null, { timeout: WAIT_MS, polling: 50 });
      const dragged = (await ended.jsonValue()).value;
      assert.equal(Number(await slider.inputValue()), dragged);
      assert.ok(dragged > 50 && dragged < 90, `the slider moved to ${dragged}`);
      await waitForReported(page, DEVICE_ID, String(dragged));
      assert.equal(await row.locator('.tag').textContent(), 'USER');
      // Dragging on the slider leaves the chart open; it shows both series live.
      assert.equal(await page.locator('tr.chart-row').count(), 1);
      await waitForChart(page, { desired: [String(dragged)], reported: ['25/DRIVER', `${dragged}/USER`],
                                 last: `${dragged}/USER`, recent: true }, 'the dragged value');

      // Five steps down with the keyboard.
      await slider.focus();
      for (let i = 0; i < 5; i++) await slider.press('ArrowLeft');
      await waitForReported(page, DEVICE_ID, String(dragged - 5));
      await waitForChart(page, { desired: [String(dragged - 5)], last: `${dragged - 5}/USER`, recent: true },
                         'the keyed value');

      // Without a desired value, a dimming.set from another driver rules.
      await row.locator('button', { hasText: '✕' }).click();
      assert.equal(await page.locator('tr.chart-row').count(), 1, 'clearing leaves the chart open');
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
      await waitForChart(page, { last: '33/DRIVER', recent: true }, 'the message\'s value');

      // A filter that hides the device hides its chart too.
      await page.fill('#device-filter', 'light-');
      assert.equal(await page.isVisible('tr.chart-row'), false);
      await page.fill('#device-filter', '');
      assert.equal(await page.isVisible('tr.chart-row'), true);

      // Closed and opened again (a click anywhere on the row), the chart draws
      // all of it from the journal.
      await page.click('tr.chart-row button.close');
      assert.equal(await page.locator('tr.chart-row').count(), 0);
      assert.equal(await row.locator('button.open').getAttribute('aria-expanded'), 'false');
      await row.locator('td').nth(4).click();
      await waitForChart(page, {
        desired: [String(dragged), String(dragged - 5)],
        reported: ['25/DRIVER', `${dragged}/USER`, `${dragged - 5}/USER`, '33/DRIVER'],
        last: '33/DRIVER',
      }, 'the history');
      // Another row's chart replaces it.
      await rowOf(page, 'light-004').locator('button.open').click();
      assert.deepEqual(await page.$$eval('tr.chart-row', rows => rows.map(r => r.dataset.chartOf)), ['light-004']);
      await waitForChart(page, { desired: ['4'] }, 'the desired value of light-004');
      await row.locator('button.open').click();
      await waitForChart(page, { last: '33/DRIVER' }, 'the driver\'s device again');

      // The time shown can be chosen; the axis follows and the marks stay.
      const ticks = () => page.$$eval('tr.chart-row text.tick', ts => ts.map(t => t.textContent));
      assert.deepEqual(await ticks(), ['−5 min', '−4 min', '−3 min', '−2 min', '−1 min', 'now']);
      await page.selectOption('tr.chart-row select.window', '1');
      assert.deepEqual(await ticks(), ['−1 min', '−50 s', '−40 s', '−30 s', '−20 s', '−10 s', 'now']);
      await waitForChart(page, { last: '33/DRIVER' }, 'the last minute');
    });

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
