'use strict';
// The monthly report of "Finanzas" downloaded for Excel in Spanish: ";"
// between fields, a byte-order mark, and a client named like a formula
// written inert.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { start } = require('./harness');

let env;
let page;

before(async () => {
  env = await start();
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
});

test('the monthly report for Excel in Spanish has semicolons, a byte-order mark and inert texts', async () => {
  const services = (await env.api('GET', '/api/services')).body;
  const netflix = services.find((s) => s.name === 'Netflix');
  const client = await env.api('POST', '/api/clients', { name: '=1+1', whatsapp: '+56912345678' });
  assert.equal(client.status, 200, JSON.stringify(client.body));
  // A period around today wherever the day is counted (this process, the
  // browser and the server may be on either side of midnight).
  const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
  const sub = await env.api('POST', '/api/subscriptions', {
    client_id: client.body.id,
    service_id: netflix.id,
    start_date: day(-40),
    end_date: day(40),
    price: 4990.5,
  });
  assert.equal(sub.status, 200, JSON.stringify(sub.body));

  await page.goto(`${env.base}/#/finanzas`);
  await page.locator('main .screen').waitFor();
  await page.getByLabel('Para Excel en español').check();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: /Descargar CSV/ }).click(),
  ]);
  const body = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(body.startsWith('\ufeffcliente;whatsapp;servicio;'), body);
  assert.match(body, /\r\n'=1\+1;'\+56912345678;Netflix;;[0-9-]+;[0-9-]+;active;4990,50;0,00;0,00;\r\n/);
  assert.deepEqual(env.pageErrors, []);
});
