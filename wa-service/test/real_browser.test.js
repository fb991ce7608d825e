'use strict';
// The service as the desktop runs it: `node server.js` with the real
// whatsapp-web.js and the system's browser. The browser's only way out is a
// proxy on loopback that answers nothing, so WhatsApp Web cannot load; the
// service must keep answering and report why it is not connected.

const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const { findBrowser } = require('../lib/browser_client');

const SERVICE_DIR = path.resolve(__dirname, '..');
const TOKEN = 'real-browser-token';
const browser = findBrowser();
const skip = browser.error ? `no browser to run: ${browser.error}` : false;
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Command lines of the running processes that mention `text` (Linux only).
function processesMentioning(text) {
  const found = [];
  if (process.platform !== 'linux') return found;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (args.some((arg) => arg.includes(text))) found.push({ pid: Number(entry), args });
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

// Calls fn every 200 ms until it returns something truthy or `ms` pass.
async function waitFor(what, ms, fn) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(200);
  }
}

test(
  'starts the real browser on session-kavorin and reports a clear error without network',
  { skip, timeout: 90_000 },
  async (t) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'wa-real-browser-'));
    const sessionDir = path.join(root, 'wa-session');
    const profileDir = path.join(sessionDir, 'session-kavorin');
    const logPath = path.join(root, 'wa.log');

    // The proxy notes each request and the browser processes alive at that
    // moment, then drops the connection.
    const requests = [];
    const browsersSeen = [];
    const proxy = net.createServer((socket) => {
      socket.once('data', (data) => {
        requests.push(data.toString('latin1').split('\r\n')[0]);
        browsersSeen.push(...processesMentioning(profileDir));
        socket.destroy();
      });
      socket.on('error', () => {});
    });
    const proxyPort = await listen(proxy);

    let stderr = '';
    const child = spawn(process.execPath, [path.join(SERVICE_DIR, 'server.js')], {
      cwd: SERVICE_DIR,
      env: {
        ...process.env,
        KAVORIN_TOKEN: TOKEN,
        WA_SERVICE_PORT: '0', // the service logs the port it was given
        WA_SESSION_DIR: sessionDir,
        WA_LOG_PATH: logPath,
        WA_BROWSER_PATH: browser.path,
        WA_BROWSER_ARGS: `--proxy-server=http://127.0.0.1:${proxyPort}`,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    t.after(async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
      for (const { pid } of processesMentioning(root)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Already gone.
        }
      }
      proxy.close();
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 3 });
    });

    const readLog = () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '');
    const port = await waitFor('the service to listen', 20_000, () => {
      if (child.exitCode !== null) throw new Error(`the service exited (${child.exitCode}): ${stderr}`);
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(readLog());
      return match && Number(match[1]);
    });

    // Every answer must come within the desktop's 4 s limit for /status.
    const status = async () => {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/status`, {
          headers: { 'X-Kavorin-Token': TOKEN },
          signal: AbortSignal.timeout(4000),
        });
        return { httpStatus: res.status, ...(await res.json()) };
      } catch (err) {
        if (err.name === 'TimeoutError') throw new Error('/status did not answer within 4 s');
        throw err;
      }
    };

    const first = await status();
    assert.equal(first.httpStatus, 200);
    assert.notEqual(first.status, 'connected');

    const failed = await waitFor('a last_error in /status', 60_000, async () => {
      const s = await status();
      return s.last_error ? s : null;
    });
    assert.notEqual(failed.status, 'connected');
    assert.match(failed.last_error, /initialization failed: net::ERR_/);
    assert.equal(failed.has_qr, false);

    // The browser tried to open WhatsApp Web through the proxy, running on the
    // profile the desktop looks for.
    assert.ok(
      requests.some((line) => line.startsWith('CONNECT web.whatsapp.com:443')),
      JSON.stringify(requests),
    );
    assert.ok(fs.existsSync(path.join(profileDir, 'Local State')), 'the browser wrote its profile in session-kavorin');
    if (process.platform === 'linux') {
      const main = browsersSeen.find(({ args }) => args.includes(`--user-data-dir=${profileDir}`));
      assert.ok(main, 'a browser ran with --user-data-dir in session-kavorin');
      assert.equal(main.args.includes('--no-sandbox'), asRoot);
    }

    const health = await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(1500) });
    assert.equal(health.status, 200);
    assert.equal(typeof (await health.json()).status, 'string');

    const log = readLog().trim().split('\n');
    for (const line of log) assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARNING|ERROR)\] \S/);
    assert.ok(log.some((line) => line.includes('[ERROR] initialization failed: net::ERR_')));

    // Stopping the service closes its browser.
    child.kill('SIGTERM');
    let giveUp;
    const end = await Promise.race([exited, new Promise((resolve) => (giveUp = setTimeout(resolve, 15_000, null)))]);
    clearTimeout(giveUp);
    assert.ok(end, 'the service stops on SIGTERM');
    assert.equal(end.code, 0);
    assert.deepEqual(processesMentioning(profileDir), []);
  },
);
