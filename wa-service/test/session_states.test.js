'use strict';
// What /status and /qr answer as the library moves through its events, and
// what happens to the stored session when WhatsApp Web disconnects.

const fs = require('fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestService, startConnected } = require('../test_support/harness');
const { qrImageFor } = require('../lib/qr');

test('status follows QR, authentication, loading and ready', async (t) => {
  const h = await startTestService();
  t.after(() => h.stop());
  const client = await h.factory.client(0);
  const status = async () => (await h.call('GET', '/status')).body;

  const initial = await status();
  assert.equal(initial.status, 'initializing');
  assert.equal(initial.has_qr, false);
  assert.equal(initial.last_error, null);
  assert.ok(!('qr_image' in (await h.call('GET', '/qr')).body));

  client.emit('qr', '2@first-code');
  client.emit('qr', '2@second-code');
  const waiting = await status();
  assert.equal(waiting.status, 'qr');
  assert.equal(waiting.has_qr, true);
  assert.equal(waiting.has_session, false);
  const { qr_image: image } = (await h.call('GET', '/qr')).body;
  assert.match(image, /^data:image\/png;base64,/);
  const png = Buffer.from(image.split(',')[1], 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // Only the latest code is served.
  assert.equal(image, await qrImageFor('2@second-code'));
  assert.notEqual(image, await qrImageFor('2@first-code'));

  client.emit('authenticated');
  const linking = await status();
  assert.equal(linking.status, 'authenticating');
  assert.equal(linking.linking, true);
  assert.equal(linking.has_qr, false);
  assert.equal(linking.has_session, true);
  assert.ok(!('qr_image' in (await h.call('GET', '/qr')).body));

  client.emit('loading_screen', 40, 'WhatsApp');
  assert.equal((await status()).sync_percent, 40);

  client.info = { wid: { user: '56933334444', server: 'c.us' }, pushname: 'Tienda' };
  client.emit('ready');
  const ready = await status();
  assert.equal(ready.status, 'connected');
  assert.equal(ready.phone, '56933334444');
  assert.equal(ready.name, 'Tienda');
  assert.equal(ready.linking, false);
  assert.equal(ready.last_error, null);
  for (const field of ['battery', 'sync_percent']) assert.ok(field in ready, field);
});

test('a QR code that refreshes while the previous one is drawn is the one served', async (t) => {
  const h = await startTestService();
  t.after(() => h.stop());
  const client = await h.factory.client(0);
  client.emit('qr', '2@old');
  const drawing = h.session.qrImage();
  client.emit('qr', '2@new');
  assert.equal(await drawing, await qrImageFor('2@new'));
  assert.equal((await h.call('GET', '/qr')).body.qr_image, await qrImageFor('2@new'));
});

test('a connected page that loses its socket reports reconnecting, then connected again', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  for (const state of ['TIMEOUT', 'OPENING']) {
    h.client.emit('change_state', state);
    const res = await h.call('GET', '/status');
    assert.equal(res.body.status, 'reconnecting', state);
    assert.equal(res.body.wa_state, state);
    const send = await h.call('POST', '/send', { body: { phone: '56912345678', message: 'hola' } });
    assert.equal(send.status, 503);
    h.client.emit('change_state', 'CONNECTED');
    assert.equal((await h.call('GET', '/status')).body.status, 'connected');
  }
});

test('a disconnect other than LOGOUT restarts from the stored session', async (t) => {
  for (const reason of ['CONFLICT', 'UNLAUNCHED', 'Max qrcode retries reached']) {
    const h = await startConnected();
    t.after(() => h.stop());
    const marker = h.storeSessionMarker();
    h.client.emit('disconnected', reason);
    const res = await h.call('GET', '/status');
    assert.notEqual(res.body.status, 'connected', reason);
    assert.ok(res.body.last_error.includes(reason), res.body.last_error);
    const next = await h.factory.client(1);
    assert.equal(h.client.destroyed, true);
    assert.ok(fs.existsSync(marker), 'the stored session is kept');
    next.becomeReady();
    assert.equal((await h.call('GET', '/status')).body.status, 'connected');
  }
});

test('a logout from the phone or a rejected session drops the stored session and offers a fresh QR once', async (t) => {
  const cases = [
    { emit: ['disconnected', 'LOGOUT'], error: /logged out/ },
    { emit: ['auth_failure', 'restore failed'], error: /rejected: restore failed/ },
  ];
  for (const { emit, error } of cases) {
    const h = await startConnected();
    t.after(() => h.stop());
    const marker = h.storeSessionMarker();
    const sessionPresentAtCreate = [];
    h.factory.onCreate = () => sessionPresentAtCreate.push(fs.existsSync(marker));

    h.client.emit(...emit);
    const fresh = await h.factory.client(1);
    await h.session.settledForTest();
    assert.deepEqual(sessionPresentAtCreate, [false], 'one new client, started without the old session');
    assert.equal(h.factory.clients.length, 2);
    assert.equal(h.client.destroyed, true);

    fresh.emit('qr', '2@fresh');
    const res = (await h.call('GET', '/status')).body;
    assert.equal(res.status, 'qr');
    assert.equal(res.has_session, false);
    assert.equal(res.phone, null);
    assert.match(res.last_error, error);
    assert.ok((await h.call('GET', '/qr')).body.qr_image);
  }
});
