'use strict';
// Starts what a browser test needs: the real server on a free loopback port
// with a temporary data directory and the fake WhatsApp service, and the
// system's Chromium through playwright-core. Screenshots go to build/.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startFakeWa } = require('./fake_wa');

const ROOT = path.resolve(__dirname, '..', '..');
const SHOTS = path.join(ROOT, 'build', 'ui-screenshots');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

async function waitForHealth(base, child, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${base}/api/health`);
      if (r.ok) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not answer /api/health in time');
}

// `env`: more of the server's environment (a fake gateway's address, say).
async function start({ env: extraEnv = {} } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavorin-ui-'));
  const token = `ui-test-${Math.random().toString(36).slice(2)}`;
  const logPath = path.join(dataDir, 'wa.log');
  const wa = await startFakeWa({ token, logPath });
  const port = await freePort();
  const server = process.env.KAVORIN_SERVER || path.join(ROOT, 'build', 'backend', 'kavorin_server');
  const serverLog = fs.openSync(path.join(dataDir, 'server.out'), 'a');
  const child = spawn(server, [], {
    env: {
      ...process.env,
      KAVORIN_DATA_DIR: dataDir,
      KAVORIN_PASSPHRASE: 'ui-test-passphrase',
      KAVORIN_PORT: String(port),
      KAVORIN_TOKEN: token,
      KAVORIN_WA_SERVICE_URL: wa.url,
      KAVORIN_WA_PROVIDER: 'web',
      WA_LOG_PATH: logPath,
      TZ: process.env.TZ || 'America/Santiago',
      ...extraEnv,
    },
    stdio: ['ignore', serverLog, serverLog],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForHealth(base, child);
  const browser = await chromium.launch({ executablePath: chromiumPath() });
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
    locale: 'es-CL',
    timezoneId: 'America/Santiago',
    acceptDownloads: true,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  fs.mkdirSync(SHOTS, { recursive: true });

  // Whether the server has a route (a token-bearing call that is not a 404).
  async function hasRoute(method, p) {
    const r = await fetch(`${base}${p}`, { method, headers: { 'X-Kavorin-Token': token, 'Content-Length': '0' } });
    return r.status !== 404;
  }
  async function api(method, p, body) {
    const r = await fetch(`${base}${p}`, {
      method,
      headers: { 'X-Kavorin-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  }
  async function shot(name) {
    await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
  }
  async function stop() {
    await browser.close().catch(() => {});
    child.kill('SIGTERM');
    await new Promise((r) => {
      if (child.exitCode !== null) return r();
      const t = setTimeout(() => {
        child.kill('SIGKILL');
        r();
      }, 5000);
      child.once('exit', () => {
        clearTimeout(t);
        r();
      });
    });
    await wa.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  return { base, token, wa, page, context, pageErrors, hasRoute, api, shot, stop, dataDir };
}

module.exports = { start, SHOTS };
