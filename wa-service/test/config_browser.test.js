'use strict';
// Settings from the environment, the search for a browser, and the options
// the real client is built with.

const fs = require('fs');
const os = require('os');
const path = require('path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadConfig } = require('../lib/config');
const { findBrowser, buildClientOptions, extraBrowserArgs } = require('../lib/browser_client');

test('settings default to the data folder beside the service folder and follow the environment', () => {
  const serviceDir = path.join(path.sep, 'app', 'wa-service');
  const defaults = loadConfig({}, serviceDir);
  assert.equal(defaults.host, '127.0.0.1');
  assert.equal(defaults.port, 8283);
  assert.equal(defaults.token, '');
  assert.equal(defaults.sessionDir, path.join(path.sep, 'app', 'data', 'wa-session'));
  assert.equal(defaults.profileDir, path.join(path.sep, 'app', 'data', 'wa-session', 'session-kavorin'));
  assert.equal(defaults.logPath, path.join(path.sep, 'app', 'data', 'wa.log'));

  const given = loadConfig(
    { KAVORIN_TOKEN: 'tok', WA_SESSION_DIR: '/var/kv/sess', WA_LOG_PATH: '/var/kv/log.txt', WA_SERVICE_PORT: '18283' },
    serviceDir,
  );
  assert.equal(given.token, 'tok');
  assert.equal(given.port, 18283);
  assert.equal(given.profileDir, path.resolve('/var/kv/sess', 'session-kavorin'));
  assert.equal(given.logPath, path.resolve('/var/kv/log.txt'));

  for (const bad of ['http', '-1', '70000', '80.5']) {
    assert.throws(() => loadConfig({ WA_SERVICE_PORT: bad }, serviceDir), /WA_SERVICE_PORT/, bad);
  }
});

test('finds the browser named in the environment, then on PATH, then where it installs itself', () => {
  const cases = [
    {
      label: 'WA_BROWSER_PATH wins over PATH',
      env: { WA_BROWSER_PATH: '/opt/edge/msedge', PATH: '/usr/bin' },
      files: ['/opt/edge/msedge', '/usr/bin/chromium'],
      expect: { path: '/opt/edge/msedge', source: 'WA_BROWSER_PATH' },
    },
    {
      label: 'puppeteer variable is honoured too',
      env: { PUPPETEER_EXECUTABLE_PATH: '/opt/chrome/chrome', PATH: '/usr/bin' },
      files: ['/opt/chrome/chrome', '/usr/bin/chromium'],
      expect: { path: '/opt/chrome/chrome', source: 'PUPPETEER_EXECUTABLE_PATH' },
    },
    {
      label: 'a named browser that is missing is an error, not a silent fallback',
      env: { WA_BROWSER_PATH: '/nowhere/chrome', PATH: '/usr/bin' },
      files: ['/usr/bin/chromium'],
      error: /WA_BROWSER_PATH .*\/nowhere\/chrome/,
    },
    {
      label: 'Chromium is preferred, the first PATH folder holding it wins',
      env: { PATH: '/usr/local/bin:/usr/bin' },
      files: ['/usr/bin/google-chrome', '/usr/bin/chromium', '/usr/local/bin/chromium'],
      expect: { path: '/usr/local/bin/chromium', source: 'PATH' },
    },
    {
      label: 'Chrome when there is no Chromium',
      env: { PATH: '/usr/bin' },
      files: ['/usr/bin/google-chrome-stable', '/usr/bin/microsoft-edge'],
      expect: { path: '/usr/bin/google-chrome-stable', source: 'PATH' },
    },
    {
      label: 'Windows: Edge in Program Files (x86) when nothing is on PATH',
      platform: 'win32',
      env: {
        Path: 'C:\\Windows\\system32',
        PROGRAMFILES: 'C:\\Program Files',
        'PROGRAMFILES(X86)': 'C:\\Program Files (x86)',
      },
      files: ['C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe'],
      expect: { path: 'C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe', source: 'install location' },
    },
    {
      label: 'Windows: chrome.exe on PATH',
      platform: 'win32',
      env: { Path: 'C:\\Tools;D:\\Chrome', PROGRAMFILES: 'C:\\Program Files' },
      files: ['D:\\Chrome\\chrome.exe', 'C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe'],
      expect: { path: 'D:\\Chrome\\chrome.exe', source: 'PATH' },
    },
    {
      label: 'nothing installed',
      env: { PATH: '/usr/bin:/bin' },
      files: ['/usr/bin/firefox'],
      error: /no Chromium, Chrome or Edge/,
    },
  ];
  for (const { label, env, files, platform = 'linux', expect, error } of cases) {
    const found = findBrowser({ env, platform, exists: (file) => files.includes(file) });
    if (error) assert.match(found.error, error, label);
    else assert.deepEqual(found, expect, label);
  }
});

test('the client keeps its profile in session-kavorin and runs without sandbox only as root', async (t) => {
  const { Client, LocalAuth } = require('whatsapp-web.js');
  const sessionDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wa-options-'));
  t.after(() => fs.rmSync(sessionDir, { recursive: true, force: true }));
  for (const asRoot of [true, false]) {
    const extraArgs = extraBrowserArgs({ WA_BROWSER_ARGS: ' --proxy-server=http://127.0.0.1:3128   --lang=es ' });
    const options = buildClientOptions({
      LocalAuth,
      sessionDir,
      executablePath: '/usr/bin/chromium',
      asRoot,
      extraArgs,
    });
    assert.equal(options.puppeteer.args.includes('--no-sandbox'), asRoot);
    assert.deepEqual(
      options.puppeteer.args.filter((arg) => arg !== '--no-sandbox'),
      ['--proxy-server=http://127.0.0.1:3128', '--lang=es'],
    );
    assert.equal(options.puppeteer.executablePath, '/usr/bin/chromium');
    // The library's own authentication decides the profile folder.
    const client = new Client(options);
    await client.authStrategy.beforeBrowserInitialized();
    assert.equal(client.options.puppeteer.userDataDir, loadConfig({ WA_SESSION_DIR: sessionDir }).profileDir);
    assert.ok(fs.statSync(path.join(sessionDir, 'session-kavorin')).isDirectory());
  }
});
