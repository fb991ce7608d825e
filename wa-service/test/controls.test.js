'use strict';
// POST /restart, /force-new-qr and /logout: what each does to the browser
// client and to the stored session folder.

const fs = require('fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startConnected } = require('../test_support/harness');
const { hang } = require('../test_support/fake_client');

test('/restart re-creates the client and keeps the stored session', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  const marker = h.storeSessionMarker();
  const res = await h.call('POST', '/restart');
  assert.equal(res.status, 200);
  assert.equal(res.body.success, true);
  assert.equal(h.client.destroyed, true);
  const next = await h.factory.client(1);
  assert.ok(fs.existsSync(marker));
  assert.equal((await h.call('GET', '/status')).body.status, 'initializing');
  // The old client's late events no longer count.
  h.client.becomeReady();
  h.client.emit('disconnected', 'LOGOUT');
  await h.session.settledForTest();
  assert.equal((await h.call('GET', '/status')).body.status, 'initializing');
  assert.ok(fs.existsSync(marker));
  assert.equal(h.factory.clients.length, 2);
  next.becomeReady();
  assert.equal((await h.call('GET', '/status')).body.status, 'connected');
});

test('/force-new-qr drops the stored session and starts a client that shows a new QR', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  const marker = h.storeSessionMarker();
  const sessionPresentAtCreate = [];
  h.factory.onCreate = () => sessionPresentAtCreate.push(fs.existsSync(marker));

  const res = await h.call('POST', '/force-new-qr');
  assert.equal(res.status, 200);
  assert.equal(res.body.success, true);
  assert.equal(h.client.destroyed, true);
  assert.equal(fs.existsSync(h.config.profileDir), false);
  assert.deepEqual(sessionPresentAtCreate, [false]);
  assert.equal(h.client.called('logout').length, 0);

  const next = await h.factory.client(1);
  next.emit('qr', '2@new');
  const status = (await h.call('GET', '/status')).body;
  assert.equal(status.status, 'qr');
  assert.equal(status.has_session, false);
  assert.equal(status.phone, null);
  assert.ok((await h.call('GET', '/qr')).body.qr_image);
});

test('/logout unlinks a linked device, drops the stored session and offers a new QR', async (t) => {
  const cases = [
    { label: 'connected', linked: true, logout: undefined, unlinkCalls: 1 },
    { label: 'connected, library logout hangs', linked: true, logout: hang, unlinkCalls: 1 },
    {
      label: 'connected, library logout fails',
      linked: true,
      logout: async () => {
        throw new Error('Evaluation failed: Socket is undefined');
      },
      unlinkCalls: 1,
    },
    { label: 'waiting for a QR scan', linked: false, logout: undefined, unlinkCalls: 0 },
  ];
  for (const { label, linked, logout, unlinkCalls } of cases) {
    const h = await startConnected({ timing: { logoutTimeoutMs: 20 } });
    t.after(() => h.stop());
    if (!linked) h.client.emit('qr', '2@pending');
    if (logout) h.client.behavior.logout = logout;
    h.storeSessionMarker();

    const res = await h.call('POST', '/logout');
    assert.equal(res.status, 200, label);
    assert.equal(res.body.success, true, label);
    assert.equal(h.client.called('logout').length, unlinkCalls, label);
    assert.equal(h.client.destroyed, true, label);
    assert.equal(fs.existsSync(h.config.profileDir), false, label);

    const next = await h.factory.client(1);
    next.emit('qr', '2@after-logout');
    const status = (await h.call('GET', '/status')).body;
    assert.equal(status.status, 'qr', label);
    assert.equal(status.has_session, false, label);
  }
});
