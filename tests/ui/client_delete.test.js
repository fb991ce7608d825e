'use strict';
// The client page's own "Eliminar": the same few seconds to undo as every
// other delete, and leaving the page in those seconds sends the delete at
// once, never loses it, and leaves no undo that would undo nothing.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
const dialog = () => page.locator('dialog[open]').last();

before(async () => {
  env = await start();
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
});

async function newClient(name, whatsapp) {
  const r = await env.api('POST', '/api/clients', { name, whatsapp });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.id;
}

// Opens the client's page and asks to delete it.
async function deleteFromPage(id, name) {
  await page.goto(`${env.base}/#/clientes/${id}`);
  await page.getByRole('heading', { name }).waitFor();
  await page.locator('main .screen').getByRole('button', { name: 'Eliminar', exact: true }).click();
  await dialog().getByText(`Se eliminará a ${name}.`, { exact: false }).waitFor();
  await dialog().getByRole('button', { name: 'Eliminar cliente' }).click();
  await page.getByText(`Eliminando a ${name}…`).waitFor();
}

// Whether the client is still among the shop's clients (a delete keeps the
// record, marked inactive, for its payments).
const exists = async (id) => (await env.api('GET', '/api/clients')).body.some((c) => c.id === id);

test('undone on the client page, the client stays after the seconds have passed', async () => {
  const id = await newClient('Rosa Undo', '+56911110001');
  await deleteFromPage(id, 'Rosa Undo');
  assert.equal(await exists(id), true);
  await page.getByRole('button', { name: 'Deshacer' }).click();
  await page.getByText('Listo, no se eliminó.').waitFor();
  await page.waitForTimeout(6500);
  assert.equal(await exists(id), true);
  assert.equal(page.url().endsWith(`#/clientes/${id}`), true);
  // The page is usable again.
  await page.getByText('Eliminando a Rosa Undo…').waitFor({ state: 'detached' });
  await page.locator('main .screen').getByRole('button', { name: 'Editar', exact: true }).click();
  await dialog().waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(env.pageErrors, []);
});

test('not undone, the client is deleted and the page goes to the list', async () => {
  const id = await newClient('Rosa Espera', '+56911110002');
  await deleteFromPage(id, 'Rosa Espera');
  await page.waitForURL(/#\/clientes$/, { timeout: 10000 });
  assert.equal(await exists(id), false);
  await page.locator('main .screen').getByRole('heading', { name: 'Clientes', exact: true }).waitFor();
  assert.equal(await page.locator('tbody tr', { hasText: 'Rosa Espera' }).count(), 0);
});

test('leaving the page in the undo seconds deletes at once and leaves no undo behind', async () => {
  const id = await newClient('Rosa Sale', '+56911110003');
  await deleteFromPage(id, 'Rosa Sale');
  await page.goto(`${env.base}/#/pagos`);
  // The next screen is drawn only once what was waiting has been sent.
  await page.locator('main .screen').getByRole('heading', { name: 'Pagos', exact: true }).waitFor();
  assert.equal(await exists(id), false);
  assert.equal(await page.getByRole('button', { name: 'Deshacer' }).count(), 0);
  // Nothing sends the page back to the list once the delete is done.
  await page.waitForTimeout(6500);
  assert.equal(page.url().endsWith('#/pagos'), true);
  assert.deepEqual(env.pageErrors, []);
});
