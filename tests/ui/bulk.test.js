'use strict';
// Actions on the ticked rows send one request per row: the button counts
// them as they go, a row refused alone does not stop the rest, a server
// error stops the run there, and the notice at the end says all of it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
let client;
const dialog = () => page.locator('dialog[open]').last();

before(async () => {
  env = await start();
  page = env.page;
  const netflix = (await env.api('GET', '/api/services')).body.find((s) => s.name === 'Netflix');
  client = (await env.api('POST', '/api/clients', { name: 'Bruno Lote', whatsapp: '987650009' })).body.id;
  for (const end of ['2027-02-01', '2027-02-02', '2027-02-03', '2027-02-04']) {
    const s = await env.api('POST', '/api/subscriptions', {
      client_id: client,
      service_id: netflix.id,
      start_date: '2026-12-01',
      end_date: end,
      price: 3990,
    });
    assert.equal(s.status, 200, JSON.stringify(s.body));
  }
});

after(async () => {
  if (env) await env.stop();
});

test('a bulk renewal counts its rows, goes past a refused one and stops at a server error', async () => {
  // The first renewal waits until its progress has been seen; the second is
  // refused, the third meets a server error, and a fourth must never be sent.
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  let asked = 0;
  await page.route(
    (url) => /^\/api\/subscriptions\/\d+\/renew$/.test(url.pathname),
    async (route) => {
      asked++;
      if (asked === 1) {
        await held;
        return route.continue();
      }
      const [status, detail] = asked === 2 ? [404, 'Suscripción no encontrada'] : [500, 'Error interno'];
      return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ detail }) });
    },
  );
  await page.goto(`${env.base}/#/suscripciones?q=bruno`);
  const rows = page.locator('main tbody tr', { hasText: 'Bruno Lote' });
  await rows.nth(3).waitFor();
  await page.getByRole('checkbox', { name: 'Elegir todas las filas de esta página' }).check();
  await page.getByRole('button', { name: /^🔁 Renovar$/ }).click();
  await dialog().getByRole('button', { name: 'Renovar' }).click();
  await dialog().getByRole('button', { name: 'Renovando 1 de 4…' }).waitFor();
  await env.shot('renovar-en-curso');
  release();
  const notice = page.locator('.toast', {
    hasText:
      '1 renovada ✓ con su pago registrado. 1 no se pudo: Suscripción no encontrada. ' +
      'Se detuvo con 2 sin hacer: Error interno.',
  });
  await notice.waitFor();
  await env.shot('renovar-resumen');
  assert.equal(asked, 3);
  assert.equal(await page.locator('dialog[open]').count(), 0);
  const subs = (await env.api('GET', `/api/subscriptions?status=all&client_id=${client}`)).body;
  assert.equal(subs.filter((s) => s.end_date >= '2027-03-01').length, 1);
  assert.deepEqual(env.pageErrors, []);
});
