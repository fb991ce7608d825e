'use strict';
// POST /send: number resolution before sending, and every way a send fails.

const fs = require('fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestService, startConnected } = require('../test_support/harness');
const { hang } = require('../test_support/fake_client');

test('resolves the number to its WhatsApp id and sends to that id', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  h.client.behavior.getNumberId = async (number) =>
    number === '56912345678' ? { server: 'lid', user: '208874123', _serialized: '208874123@lid' } : null;

  const res = await h.call('POST', '/send', { body: { phone: '56912345678', message: 'Hola 👋\n*Recordatorio*' } });
  assert.equal(res.status, 200);
  assert.equal(res.body.success, true);
  assert.equal(res.body.to, '208874123@lid');
  assert.equal(res.body.message_id, 'true_208874123@lid_3EB0FAKE');
  assert.deepEqual(h.client.called('getNumberId'), [['getNumberId', '56912345678']]);
  const [[, chatId, text]] = h.client.called('sendMessage');
  assert.equal(chatId, '208874123@lid');
  assert.equal(text, 'Hola 👋\n*Recordatorio*');
});

test('refuses bad requests and a session that is not connected before touching WhatsApp', async (t) => {
  const h = await startTestService();
  t.after(() => h.stop());
  const client = await h.factory.client(0);
  const cases = [
    ['no phone', { message: 'hola' }, 400, /phone/],
    ['letters', { phone: 'abc', message: 'hola' }, 400, /phone/],
    ['too short', { phone: '123456', message: 'hola' }, 400, /phone/],
    ['too long', { phone: '1234567890123456', message: 'hola' }, 400, /phone/],
    ['no message', { phone: '56912345678' }, 400, /message/],
    ['blank message', { phone: '56912345678', message: '  ' }, 400, /message/],
    ['message not text', { phone: '56912345678', message: 42 }, 400, /message/],
  ];
  client.becomeReady();
  for (const [label, body, status, error] of cases) {
    const res = await h.call('POST', '/send', { body });
    assert.equal(res.status, status, label);
    assert.equal(res.body.success, false, label);
    assert.match(res.body.error, error, label);
  }
  client.emit('disconnected', 'CONFLICT');
  const next = await h.factory.client(1);
  next.emit('qr', '2@code');
  const res = await h.call('POST', '/send', { body: { phone: '56912345678', message: 'hola' } });
  assert.equal(res.status, 503);
  assert.match(res.body.error, /not connected \(status: qr\)/);
  for (const c of h.factory.clients) {
    assert.equal(c.called('getNumberId').length + c.called('sendMessage').length, 0);
  }
});

test('library failures come back raw; a lost page or browser session also re-creates the client', async (t) => {
  const fail = (text) => async () => {
    throw new Error(text);
  };
  const cases = [
    {
      label: 'number not on WhatsApp',
      behavior: { getNumberId: async () => null },
      status: 400,
      error: 'phone number is not registered on WhatsApp: 56912345678',
      recreated: false,
    },
    {
      label: 'missing LID',
      behavior: { sendMessage: fail('No LID for user') },
      status: 500,
      error: 'No LID for user',
      recreated: false,
    },
    {
      label: 'WhatsApp Web internals changed',
      behavior: {
        getNumberId: fail(
          "Evaluation failed: TypeError: Cannot read properties of undefined (reading 'queryWidExists')",
        ),
      },
      status: 500,
      error: "Evaluation failed: TypeError: Cannot read properties of undefined (reading 'queryWidExists')",
      recreated: false,
    },
    {
      label: 'chat cannot be opened',
      behavior: { sendMessage: async () => undefined },
      status: 500,
      error: 'WhatsApp Web could not open the chat 56912345678@c.us',
      recreated: false,
    },
    {
      label: 'detached frame',
      behavior: { sendMessage: fail("Attempted to use detached Frame 'A1B2C3'.") },
      status: 503,
      error: "Attempted to use detached Frame 'A1B2C3'.",
      recreated: true,
    },
    {
      label: 'target closed',
      behavior: { getNumberId: fail('Protocol error (Runtime.callFunctionOn): Target closed') },
      status: 503,
      error: 'Protocol error (Runtime.callFunctionOn): Target closed',
      recreated: true,
    },
    {
      label: 'session closed',
      behavior: {
        sendMessage: fail(
          'Protocol error (Runtime.callFunctionOn): Session closed. Most likely the page has been closed.',
        ),
      },
      status: 503,
      error: 'Protocol error (Runtime.callFunctionOn): Session closed. Most likely the page has been closed.',
      recreated: true,
    },
  ];
  for (const { label, behavior, status, error, recreated } of cases) {
    const h = await startConnected();
    t.after(() => h.stop());
    const marker = h.storeSessionMarker();
    Object.assign(h.client.behavior, behavior);

    const res = await h.call('POST', '/send', { body: { phone: '56912345678', message: 'hola' } });
    assert.equal(res.status, status, label);
    assert.deepEqual(res.body, { success: false, error }, label);
    await h.session.settledForTest();
    assert.equal(h.factory.clients.length, recreated ? 2 : 1, label);
    assert.equal(h.client.destroyed, recreated, label);
    assert.ok(fs.existsSync(marker), `${label}: the stored session is kept`);
    if (recreated) {
      const snapshot = (await h.call('GET', '/status')).body;
      assert.notEqual(snapshot.status, 'connected', label);
      assert.ok(snapshot.last_error.includes(error), label);
    }
  }
});

test('a send that never completes answers a timeout instead of hanging', async (t) => {
  const h = await startConnected({ timing: { sendTimeoutMs: 30 } });
  t.after(() => h.stop());
  h.client.behavior.sendMessage = hang;
  const res = await h.call('POST', '/send', { body: { phone: '56912345678', message: 'hola' } });
  assert.equal(res.status, 504);
  assert.equal(res.body.success, false);
  assert.match(res.body.error, /timeout/);
  // The page is probed right away; a page that answers keeps the client.
  await h.session.settledForTest();
  assert.equal(h.client.called('getState').length, 1);
  assert.equal(h.factory.clients.length, 1);
});
