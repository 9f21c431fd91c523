// Loads the page from `kvr_desk --serve` in headless Chromium and drives it
// the way the real page does: through its bridge script.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import http from 'node:http';
import assert from 'node:assert/strict';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const desk = process.argv[2];
const dir = mkdtempSync(join(tmpdir(), 'kvr-page-'));
const env = {
  ...process.env,
  XDG_DATA_HOME: join(dir, 'data'),
  XDG_STATE_HOME: join(dir, 'state'),
  XDG_CACHE_HOME: join(dir, 'cache'),
};
delete env.DISPLAY;
const child = spawn(desk, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });

function firstLine(stream, ms) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('no URL printed')), ms);
    stream.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl));
      }
    });
  });
}

function rawPost(port, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method: 'POST', path: '/invoke/plugin:app%7Cversion', headers },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end('{}');
  });
}

let browser;
let failed = false;
try {
  const url = await firstLine(child.stdout, 15000);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#key=.{20,}$/);
  const origin = new URL(url).origin;
  const port = Number(new URL(url).port);
  const key = decodeURIComponent(url.slice(url.indexOf('#key=') + 5));
  assert.match(key, /^[A-Za-z0-9_-]{22}$/);  // URL-safe Base64: nothing to escape or decode

  browser = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  assert.equal(await page.textContent('#product'), 'Trevaqo');
  assert.equal(new URL(page.url()).hash, '', 'the key stays in the address bar');

  // A backend command and a shell command through the bridge script.
  const caps = await page.evaluate(() => window.__kvr.invoke('get_build_capabilities'));
  assert.equal(caps.platform, 'linux');
  assert.match(await page.textContent('#capabilities'), /direct-free-linux/);
  assert.equal(await page.evaluate(() => window.__kvr.invoke('plugin:app|version')), '0.3.4');
  assert.equal(
    await page.evaluate(() => window.__kvr.invoke('no_such_command').catch((e) => `rejected: ${e}`)),
    'rejected: Command no_such_command not found',
  );
  // A pushed event reaches the page's listener and its list.
  const got = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__kvr.listen('kvr-page-test', (m) => resolve(m));
        const send = () => window.__kvr.invoke('plugin:event|emit', { event: 'kvr-page-test', payload: { n: 7 } });
        send();
        const t = setInterval(send, 300);
        setTimeout(() => clearInterval(t), 10000);
      }),
  );
  assert.deepEqual(got, { event: 'kvr-page-test', payload: { n: 7 } });
  await page.waitForSelector('#events li', { timeout: 5000 });
  // Refused: a plugin key the list does not grant, and a wrong key.
  assert.equal(
    await page.evaluate(() => window.__kvr.invoke('plugin:dialog|message', { message: 'x' }).catch((e) => `rejected: ${e}`)),
    'rejected: Command plugin:dialog|message not allowed by ACL',
  );
  assert.equal(
    await page.evaluate(async () => (await fetch('/invoke/plugin:app%7Cversion', {
      method: 'POST', headers: { 'X-Invoke-Key': 'wrong-key-wrong-key!' }, body: '{}' })).status),
    401,
  );
  // After a reload the key comes from the tab's session.
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  assert.equal(await page.evaluate(() => window.__kvr.invoke('plugin:app|name')), 'Trevaqo');

  // Another origin gets nothing, even with the key.
  assert.equal(await rawPost(port, { 'X-Invoke-Key': key, Origin: 'http://127.0.0.1:1', Host: `127.0.0.1:${port}` }), 403);
  assert.equal(await rawPost(port, { 'X-Invoke-Key': key, Origin: origin, Host: `localhost:${port}` }), 403);
  assert.equal(await rawPost(port, { 'X-Invoke-Key': key, Origin: origin }), 200);
  const other = await browser.newPage();
  const res = await other.goto(`http://localhost:${port}/`);
  assert.equal(res.status(), 403, 'the page under another host name');
  console.log('page test passed');
} catch (e) {
  failed = true;
  console.error(e);
  console.log('page test FAILED');
} finally {
  if (browser) await browser.close().catch(() => {});
  if (child.exitCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  try {
    rmSync(dir, { recursive: true, force: true });
  } catch {
    /* a leftover temp folder is harmless */
  }
}
process.exit(failed ? 1 : 0);
