'use strict';
// The activity log in the interface: a renewal made from the client's page
// shows up in that client's Historial, in the subscription's Historial and
// in the Actividad screen, with the shop's date and time and the amount in
// pesos; the screen's kind filter keeps only what it names.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
const dialog = () => page.locator('dialog[open]').last();
const pad = (n) => String(n).padStart(2, '0');

before(async () => {
  env = await start();
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
});

// Today in the shop's zone as DD/MM/YYYY (the harness runs the server there).
function shopToday() {
  const parts = new Intl.DateTimeFormat('en-CA', {
    timeZone: 'America/Santiago',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  }).formatToParts(new Date());
  const get = (t) => parts.find((p) => p.type === t).value;
  return `${get('day')}/${get('month')}/${get('year')}`;
}

test("a renewal shows up in the client's Historial, the subscription's and Actividad", async () => {
  const client = await env.api('POST', '/api/clients', { name: 'Lucía Historial', whatsapp: '+56911112233' });
  assert.equal(client.status, 200, JSON.stringify(client.body));
  const cid = client.body.id;
  const today = new Date();
  const iso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const end = new Date(today.getTime() + 3 * 86400000);
  const sub = await env.api('POST', '/api/subscriptions', {
    client_id: cid,
    service_id: 1,
    start_date: iso(new Date(today.getTime() - 27 * 86400000)),
    end_date: iso(end),
    price: 4990,
  });
  assert.equal(sub.status, 200, JSON.stringify(sub.body));

  await page.goto(`${env.base}/#/clientes/${cid}`);
  await page.getByRole('heading', { name: 'Lucía Historial' }).waitFor();
  const history = page.locator('[data-history=client]');
  // Its creation through the API is already there.
  await history.locator('tbody tr', { hasText: 'Suscripción nueva' }).waitFor();

  const item = page.locator(`li[data-sub="${sub.body.id}"]`);
  await item.getByRole('button', { name: /Acciones/ }).click();
  await item.getByRole('menuitem', { name: /Renovar/ }).click();
  await dialog().getByRole('button', { name: 'Renovar' }).click();
  await page.getByText(/Se registró el pago de \$4\.990/).waitFor();

  // The page reloads with the renewal in its Historial.
  const row = page.locator('[data-history=client] tbody tr', { hasText: 'Renovación' });
  await row.waitFor();
  const text = await row.innerText();
  assert.match(text, new RegExp(`${shopToday()} \\d{2}:\\d{2}`));
  assert.match(text, /pago \$4\.990 · Efectivo/);
  assert.match(text, /Vos/);
  await row.scrollIntoViewIfNeeded();
  await env.shot('historial-cliente');

  // The subscription's own Historial, from its menu.
  const again = page.locator(`li[data-sub="${sub.body.id}"]`);
  await again.getByRole('button', { name: /Acciones/ }).click();
  await again.getByRole('menuitem', { name: /Historial/ }).click();
  await dialog().locator('tbody tr', { hasText: 'Renovación' }).waitFor();
  await env.shot('historial-suscripcion');
  await page.keyboard.press('Escape');

  // The global screen, from the menu, with the kind filter.
  await page.locator('nav').getByRole('link', { name: 'Actividad' }).click();
  await page.locator('main .screen').getByRole('heading', { name: 'Actividad', exact: true }).waitFor();
  const listed = page.locator('main tbody tr', { hasText: 'Lucía Historial' }).filter({ hasText: 'Renovación' });
  await listed.waitFor();
  assert.match(await listed.innerText(), /pago \$4\.990/);
  await env.shot('actividad');
  await page.getByLabel('Tipo de cambio').selectOption('payment_recorded');
  await page.getByText('No hay cambios con estos filtros.').waitFor();
  await page.getByLabel('Tipo de cambio').selectOption('subscription_renewed');
  await listed.waitFor();
  assert.deepEqual(env.pageErrors, []);
});

test('the retention is set in Ajustes', async () => {
  await page.goto(`${env.base}/#/ajustes`);
  const field = page.getByLabel('Guardar la actividad durante (días)');
  await field.waitFor();
  assert.equal(await field.inputValue(), '730');
  await page.locator('section', { has: field }).scrollIntoViewIfNeeded();
  await env.shot('ajustes-actividad');
  await field.fill('365');
  await page.locator('section', { has: field }).getByRole('button', { name: 'Guardar' }).click();
  await page.getByText('Tiempo de la actividad guardado ✓').waitFor();
  assert.equal((await env.api('GET', '/api/settings/activity')).body.retention_days, 365);
  const changed = await env.api('GET', '/api/activity?kind=setting_changed');
  assert.equal(changed.body[0].subject, 'activity.retention_days');
  assert.deepEqual(env.pageErrors, []);
});
