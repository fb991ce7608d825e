'use strict';
// The HTTP surface: token checks, the open health probe, routing and bodies.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestService, startConnected, TOKEN } = require('../test_support/harness');

const PROTECTED = [
  ['GET', '/status'],
  ['GET', '/qr'],
  ['POST', '/send'],
  ['POST', '/logout'],
  ['POST', '/restart'],
  ['POST', '/force-new-qr'],
];

test('protected routes refuse a missing or wrong token with 401 and act on nothing', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  const refusals = [
    ['no header', null],
    ['empty header', ''],
    ['wrong token of the same length', TOKEN.replace('7', '8')],
    ['token prefix', TOKEN.slice(0, -1)],
    ['token with a suffix', `${TOKEN}x`],
    ['token in other letter case', TOKEN.toUpperCase()],
  ];
  for (const [method, path] of PROTECTED) {
    for (const [label, token] of refusals) {
      const res = await h.call(method, path, {
        token,
        body: method === 'POST' ? { phone: '56912345678', message: 'x' } : undefined,
      });
      assert.equal(res.status, 401, `${method} ${path} with ${label}`);
      assert.equal(typeof res.body.error, 'string');
      assert.ok(res.body.error.length > 0);
    }
  }
  // None of the refused calls reached the session.
  assert.equal(h.factory.clients.length, 1);
  assert.equal(h.client.destroyed, false);
  assert.equal(h.client.called('sendMessage').length, 0);
  assert.equal((await h.call('GET', '/status')).body.status, 'connected');
});

test('a service started without a token refuses every call but /healthz', async (t) => {
  const h = await startTestService({ token: null });
  t.after(() => h.stop());
  for (const [method, path] of PROTECTED) {
    for (const token of [null, '', 'anything']) {
      const res = await h.call(method, path, { token });
      assert.equal(res.status, 401, `${method} ${path} with token ${JSON.stringify(token)}`);
      assert.match(res.body.error, /KAVORIN_TOKEN/);
    }
  }
  const health = await h.call('GET', '/healthz', { token: null });
  assert.equal(health.status, 200);
});

test('/healthz answers without a token and reports the WhatsApp status', async (t) => {
  const h = await startTestService();
  t.after(() => h.stop());
  const client = await h.factory.client(0);
  assert.equal((await h.call('GET', '/healthz', { token: null })).body.status, 'initializing');
  client.emit('qr', 'qr-text');
  assert.equal((await h.call('GET', '/healthz', { token: 'wrong' })).body.status, 'qr');
  client.becomeReady();
  const res = await h.call('GET', '/healthz', { token: null });
  assert.equal(res.status, 200);
  assert.equal(res.body.status, 'connected');
});

test('unknown paths, wrong methods and malformed bodies fail with an error text', async (t) => {
  const h = await startConnected();
  t.after(() => h.stop());
  const cases = [
    ['GET', '/nothing-here', undefined, 404],
    ['GET', '/send', undefined, 405],
    ['POST', '/status', undefined, 405],
    ['POST', '/send', '{"phone": "569', 400],
    ['POST', '/send', '["56912345678", "hola"]', 400],
    ['POST', '/send', 'null', 400],
  ];
  for (const [method, path, body, status] of cases) {
    const res = await h.call(method, path, { body });
    assert.equal(res.status, status, `${method} ${path} ${body ?? ''}`);
    assert.equal(res.body.success, false);
    assert.ok(res.body.error.length > 0);
  }
  assert.equal(h.client.called('sendMessage').length, 0);
});
