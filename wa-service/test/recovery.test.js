'use strict';
// How the service recovers when the browser, the page or the start-up fails,
// and that it reports the failure in /status while it does.

const fs = require('fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestService, startConnected, createTestSession } = require('../test_support/harness');
const { hang } = require('../test_support/fake_client');

async function status(h) {
  return (await h.call('GET', '/status')).body;
}

test('a browser that dies is reported and started again', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  h.client.pupBrowser.emit('disconnected');
  const during = await status(h);
  assert.notEqual(during.status, 'connected');
  assert.match(during.last_error, /browser closed unexpectedly/);
  const next = await h.factory.client(1);
  assert.equal(h.client.destroyed, true);
  assert.match((await status(h)).last_error, /browser closed unexpectedly/, 'kept until the new page is ready');
  next.becomeReady();
  const after = await status(h);
  assert.equal(after.status, 'connected');
  assert.equal(after.last_error, null);
});

test('a crashed page is re-created', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  h.client.pupPage.emit('error', new Error('Page crashed!'));
  await h.factory.client(1);
  assert.match((await status(h)).last_error, /page crashed: Page crashed!/);
});

test('the watchdog restarts a start-up that never becomes ready', async (t) => {
  const cases = [
    { label: 'page never loads', drive: () => {}, stuck: 'initializing' },
    {
      label: 'loading after authentication never ends',
      drive: (c) => c.emit('authenticated'),
      stuck: 'authenticating',
    },
    { label: 'QR codes stop refreshing', drive: (c) => c.emit('qr', '2@old'), stuck: 'qr' },
  ];
  for (const { label, drive, stuck } of cases) {
    // The second client opens at once, before its own watchdog could fire.
    const plans = [
      { initialize: hang },
      {
        initialize: function () {
          this.becomeReady();
        },
      },
    ];
    const h = await startTestService({ timing: { initTimeoutMs: 20 }, plans });
    t.after(() => h.stop());
    drive(await h.factory.client(0));
    await h.factory.client(1);
    await h.session.settledForTest();
    assert.equal(h.factory.clients[0].destroyed, true, label);
    const res = await status(h);
    assert.equal(res.status, 'connected', label);
    assert.equal(h.factory.attempts, 2, label);
    const log = fs.readFileSync(h.config.logPath, 'utf8');
    assert.match(
      log,
      new RegExp(`\\[ERROR\\] WhatsApp Web did not become ready within 0.02 s \\(stuck while ${stuck}\\)`),
      label,
    );
  }
});

test('each QR code re-arms the watchdog and a ready session disarms it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const h = createTestSession({ timing: { initTimeoutMs: 1000, restartDelayMs: 10 } });
  t.after(() => h.stop());
  h.session.start();
  const first = await h.factory.client(0);
  first.behavior.initialize = hang;

  first.emit('qr', '2@a');
  t.mock.timers.tick(900);
  first.emit('qr', '2@b');
  t.mock.timers.tick(900);
  assert.equal(h.session.status, 'qr', 'a code that keeps refreshing is not stuck');
  t.mock.timers.tick(100);
  assert.equal(h.session.status, 'restarting');
  assert.match(h.session.snapshot().last_error, /did not become ready within 1 s \(stuck while qr\)/);

  t.mock.timers.tick(10);
  const second = await h.factory.client(1);
  second.becomeReady();
  t.mock.timers.tick(10_000);
  assert.equal(h.session.status, 'connected');
  assert.equal(h.factory.attempts, 2);
});

test('a start-up that fails is reported with the library text and retried', async (t) => {
  const cases = [
    {
      label: 'library rejects with a string',
      plan: { initialize: () => Promise.reject('auth timeout') },
      error: 'initialization failed: auth timeout',
    },
    {
      label: 'navigation fails',
      plan: { initialize: () => Promise.reject(new Error('net::ERR_NAME_NOT_RESOLVED at https://web.whatsapp.com/')) },
      error: 'initialization failed: net::ERR_NAME_NOT_RESOLVED at https://web.whatsapp.com/',
    },
    {
      label: 'no browser installed',
      plan: { throws: new Error('no Chromium, Chrome or Edge browser found on PATH') },
      error: 'cannot start the browser: no Chromium, Chrome or Edge browser found on PATH',
    },
  ];
  for (const { label, plan, error } of cases) {
    const h = await startTestService({ plans: [plan] });
    t.after(() => h.stop());
    // A factory that throws creates no client, so the retry is client 0.
    const retried = await h.factory.client(plan.throws ? 0 : 1);
    const res = await status(h);
    assert.equal(res.last_error, error, label);
    assert.notEqual(res.status, 'connected', label);
    assert.ok(h.factory.attempts >= 2, label);
    retried.becomeReady();
    assert.equal((await status(h)).status, 'connected', label);
  }
});

test('a health probe that fails or hangs re-creates a connected page', async (t) => {
  const cases = [
    {
      label: 'session closed',
      getState: async () => {
        throw new Error('Protocol error: Session closed.');
      },
      error: /health check failed: Protocol error: Session closed\./,
    },
    { label: 'no answer', getState: hang, error: /health check failed: WhatsApp Web did not answer within/ },
  ];
  for (const { label, getState, error } of cases) {
    const h = await startConnected({ timing: { healthIntervalMs: 5, probeTimeoutMs: 20 } });
    t.after(() => h.stop());
    h.client.behavior.getState = getState;
    await h.factory.client(1);
    assert.equal(h.client.destroyed, true, label);
    assert.match((await status(h)).last_error, error, label);
  }
});
