'use strict';
// The owner's alerts in the interface: a payment confirmed by the gateway's
// webhook shows its banner at the top of every screen, with the link to its
// screen, lists it under the bell, and "Descartar" takes it away for good.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');
const { startFakeMp } = require('./fake_mp');

let env;
let mp;
let page;

before(async () => {
  mp = await startFakeMp();
  env = await start({ env: { KAVORIN_MP_API_URL: mp.url, MP_ACCESS_TOKEN: 'TEST-ui-token' } });
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
  if (mp) await mp.close();
});

// A subscription paid through its Mercado Pago link, as the webhook tells it.
async function paidByWebhook(name, paymentId) {
  const services = (await env.api('GET', '/api/services')).body;
  const netflix = services.find((s) => s.name === 'Netflix');
  const c = await env.api('POST', '/api/clients', { name, whatsapp: '955765415' });
  const s = await env.api('POST', '/api/subscriptions', {
    client_id: c.body.id,
    service_id: netflix.id,
    start_date: '2026-12-01',
    end_date: '2027-01-01',
    price: 4990,
  });
  assert.equal(s.status, 200, JSON.stringify(s.body));
  const link = await env.api('POST', `/api/subscriptions/${s.body.id}/payment-link`);
  assert.equal(link.status, 200, JSON.stringify(link.body));
  mp.payments[paymentId] = { status: 'approved', external_reference: link.body.external_id, transaction_amount: 4990 };
  const hook = await fetch(`${env.base}/api/webhooks/payment`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ type: 'payment', data: { id: paymentId } }),
  });
  assert.equal(hook.status, 200);
  assert.equal((await hook.json()).status, 'paid');
}

test('a payment shows its banner with its link on every screen until it is dismissed', async () => {
  await paidByWebhook('Rosa Pago', '77');
  await page.goto(`${env.base}/#/clientes`);
  const banner = page.locator('.alert-banner');
  const item = banner.locator('.alert-item', { hasText: 'Pago recibido' });
  await item.waitFor();
  await item.getByText('Rosa Pago pagó CLP 4990.00').waitFor();
  const link = item.getByRole('link', { name: 'Ver pagos' });
  assert.equal(await link.getAttribute('href'), '#/pagos');
  await env.shot('alerts-banner');

  await link.click();
  await page.waitForURL(/#\/pagos$/);
  await page.locator('main .screen-pagos').waitFor();
  await item.waitFor(); // still at the top of the next screen

  await page.getByRole('button', { name: 'Alertas recientes' }).click();
  const list = page.locator('#alert-list');
  await list.getByText('Pago recibido').waitFor();
  await list.getByText('Activa', { exact: false }).waitFor();
  await env.shot('alerts-list');
  await page.keyboard.press('Escape');
  await list.waitFor({ state: 'hidden' });

  await item.getByRole('button', { name: 'Descartar: Pago recibido' }).click();
  await banner.waitFor({ state: 'hidden' });
  const alerts = (await env.api('GET', '/api/alerts')).body;
  assert.equal(alerts.length, 1);
  assert.equal(alerts[0].dismissed, true);
  await page.reload();
  await page.locator('main .screen').waitFor();
  assert.equal(await banner.isHidden(), true);
  assert.deepEqual(env.pageErrors, []);
});

test('more open alerts than the banner shows wait under the bell, each dismissed there', async () => {
  const names = ['Ana Uno', 'Beto Dos', 'Carla Tres', 'Dani Cuatro'];
  for (const [i, name] of names.entries()) await paidByWebhook(name, `80${i}`);
  await page.goto(`${env.base}/#/inicio`);
  const banner = page.locator('.alert-banner');
  await banner.getByText('Dani Cuatro pagó CLP 4990.00').waitFor();
  assert.equal(await banner.locator('.alert-item').count(), 3);
  await banner.getByRole('button', { name: 'Ver 1 alerta más' }).click();
  const list = page.locator('#alert-list');
  const oldest = list.locator('.alert-row', { hasText: 'Ana Uno pagó' });
  await oldest.waitFor();
  await env.shot('alerts-more');
  await oldest.getByRole('button', { name: 'Descartar: Pago recibido' }).click();
  await oldest.getByText('Descartada', { exact: false }).waitFor();
  assert.equal(await banner.getByRole('button', { name: /alerta/ }).count(), 0);
  assert.equal(await banner.locator('.alert-item').count(), 3);
  assert.deepEqual(env.pageErrors, []);
});
