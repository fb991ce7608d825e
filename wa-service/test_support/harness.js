'use strict';
// Starts the service on a loopback port with fake clients and temporary
// folders, and calls it over HTTP like the desktop does.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { loadConfig } = require('../lib/config');
const { createLogger } = require('../lib/log');
const { startService } = require('../lib/service');
const { WhatsAppSession } = require('../lib/session');
const { FakeClientFactory } = require('./fake_client');

const TOKEN = 'test-token-7f3a';

// Long enough that no timer fires unless a test shortens it; restarts are
// immediate so recovery can be awaited.
const TEST_TIMING = {
  initTimeoutMs: 600_000,
  restartDelayMs: 1,
  maxRestartDelayMs: 4,
  healthIntervalMs: 600_000,
  probeTimeoutMs: 600_000,
  sendTimeoutMs: 600_000,
  destroyTimeoutMs: 1_000,
  logoutTimeoutMs: 1_000,
};

// `plans` are the behaviors of the first clients (see FakeClientFactory.plan).
async function startTestService({ token = TOKEN, timing = {}, plans = [] } = {}) {
  const factory = new FakeClientFactory().plan(...plans);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'wa-service-test-'));
  const env = {
    WA_SESSION_DIR: path.join(root, 'wa-session'),
    WA_LOG_PATH: path.join(root, 'wa.log'),
    WA_SERVICE_PORT: '0',
  };
  if (token !== null) env.KAVORIN_TOKEN = token;
  const config = loadConfig(env);
  config.timing = { ...TEST_TIMING, ...timing };
  const service = await startService({ config, createClient: factory.create, logger: createLogger(config.logPath) });

  // Calls the service; `token` null sends no token header.
  async function call(method, urlPath, { token: sent = token, body } = {}) {
    const headers = {};
    if (sent !== null) headers['X-Kavorin-Token'] = sent;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(`http://127.0.0.1:${service.port}${urlPath}`, {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  }

  // Writes a file into the browser profile, as a stored session would have.
  function storeSessionMarker() {
    fs.mkdirSync(config.profileDir, { recursive: true });
    const marker = path.join(config.profileDir, 'marker');
    fs.writeFileSync(marker, 'linked');
    return marker;
  }

  async function stop() {
    await service.close();
    fs.rmSync(root, { recursive: true, force: true });
  }

  return { service, session: service.session, factory, config, call, storeSessionMarker, stop };
}

// Starts a service and brings its first client to "connected".
async function startConnected(options) {
  const h = await startTestService(options);
  const client = await h.factory.client(0);
  client.becomeReady();
  return { ...h, client };
}

// A session supervisor alone, without HTTP, for tests that mock the timers.
function createTestSession({ timing = {}, plans = [] } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'wa-session-test-'));
  const factory = new FakeClientFactory().plan(...plans);
  const session = new WhatsAppSession({
    createClient: factory.create,
    profileDir: path.join(root, 'session-kavorin'),
    logger: createLogger(path.join(root, 'wa.log')),
    timing: { ...TEST_TIMING, ...timing },
  });
  async function stop() {
    await session.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
  return { session, factory, stop };
}

module.exports = { startTestService, startConnected, createTestSession, TOKEN, TEST_TIMING };
