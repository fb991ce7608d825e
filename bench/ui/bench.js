'use strict';
// Browser benchmark of the interface on a large shop: seeds the real server
// once through its API (KAVORIN_BENCH_CLIENTS clients, 2.4 subscriptions and
// 5 payments per client by default: 20,000 / 48,000 / 100,000), then for each
// screen measures the time from the menu click to a usable screen, the bytes
// of the API answers it asked for, the largest answer, and the page's JS heap.
//   cd bench/ui && KAVORIN_SERVER=../../build/backend/kavorin_server node bench.js [label]
// Needs the browser-test harness (tests/ui, npm ci there first).

const fs = require('node:fs');
const path = require('node:path');
const { start } = require('../../tests/ui/harness');

const CLIENTS = Number(process.env.KAVORIN_BENCH_CLIENTS || 20000);
const SUBS = Math.round(CLIENTS * 2.4);
const PAYMENTS = CLIENTS * 5;
const FIRST = [
  'Ángela',
  'María',
  'José',
  'Ana',
  'Iñaki',
  'Sofía',
  'Benjamín',
  'Martín',
  'Valentina',
  'Tomás',
  'Camila',
  'Lucía',
];
const LAST = [
  'Cáceres',
  'Muñoz',
  'González',
  'Pérez',
  'Rodríguez',
  'Núñez',
  'Soto',
  'Álvarez',
  'Rojas',
  'Díaz',
  'Vásquez',
];

async function pool(n, width, fn) {
  let next = 0;
  const workers = Array.from({ length: width }, async () => {
    for (let i = next++; i < n; i = next++) await fn(i);
  });
  await Promise.all(workers);
}

async function seed(env) {
  const t0 = Date.now();
  const services = (await env.api('GET', '/api/services')).body.slice(0, 12);
  const clientIds = new Array(CLIENTS);
  await pool(CLIENTS, 32, async (i) => {
    const name = `${FIRST[i % FIRST.length]} ${LAST[(i * 7) % LAST.length]} ${i}`;
    const r = await env.api('POST', '/api/clients', { name, whatsapp: `9${String(10000000 + i).slice(-8)}` });
    clientIds[i] = r.body.id;
  });
  const subIds = new Array(SUBS);
  const today = new Date();
  await pool(SUBS, 32, async (i) => {
    const end = new Date(today.getTime() + (((i * 13) % 120) - 40) * 86400000).toISOString().slice(0, 10);
    const r = await env.api('POST', '/api/subscriptions', {
      client_id: clientIds[i % CLIENTS],
      service_id: services[i % services.length].id,
      start_date: '2026-01-01',
      end_date: end,
      price: 2990 + (i % 7) * 1000,
    });
    subIds[i] = r.body.id;
  });
  await pool(PAYMENTS, 32, async (i) => {
    await env.api('POST', '/api/payments', {
      subscription_id: subIds[i % SUBS],
      amount: 2990 + (i % 7) * 1000,
      method: 'efectivo',
    });
  });
  return (Date.now() - t0) / 1000;
}

// How each screen says it is usable.
const SCREENS = [
  ['inicio', '.cards'],
  ['clientes', 'main tbody tr'],
  ['suscripciones', 'main tbody tr'],
  ['cuentas', 'main .screen-cuentas'],
  ['pagos', 'main tbody tr'],
  ['mensajes', 'main tbody tr'],
  ['finanzas', 'main .cards'],
];

async function measure(env) {
  const page = env.page;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // The API answers since the last call, from the page's own resource timings
  // (decoded body sizes, whatever their length).
  const answers = async () => {
    const list = await page.evaluate(() => {
      const out = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/'))
        .map((e) => ({
          url: e.name,
          bytes: e.decodedBodySize,
          ms: e.duration,
          start: e.startTime,
          end: e.responseEnd,
        }));
      performance.clearResourceTimings();
      return out;
    });
    const slowest = list.reduce((a, e) => (a && a.ms >= e.ms ? a : e), null);
    return {
      bytes: list.reduce((x, e) => x + e.bytes, 0),
      largest: Math.max(0, ...list.map((e) => e.bytes)),
      slowestMs: slowest ? Math.round(slowest.ms) : 0,
      slowest: slowest ? new URL(slowest.url).pathname : '',
      firstStart: list.length ? Math.min(...list.map((e) => e.start)) : null,
      lastEnd: list.length ? Math.max(...list.map((e) => e.end)) : null,
    };
  };
  // As the owner works: the program opens on Inicio, she records a payment
  // somewhere else, and a few seconds later the clicks are timed.
  await page.goto(`${env.base}/#/inicio`);
  await page.locator('main .cards').first().waitFor({ timeout: 120000 });
  const subs = (await env.api('GET', '/api/subscriptions?limit=1')).body;
  await env.api('POST', '/api/payments', { subscription_id: subs[0].id, amount: 4990, method: 'efectivo' });
  await page.goto(`${env.base}/#/ajustes`);
  await page.waitForTimeout(3000);
  await page.locator('main .screen').waitFor({ timeout: 120000 });
  await page.evaluate(() => performance.setResourceTimingBufferSize(10000));
  const out = [];
  for (const [screen, ready] of SCREENS) {
    await answers();
    const clickedAt = await page.evaluate(() => performance.now());
    const t0 = Date.now();
    await page.locator(`nav a[href="#/${screen}"]`).click();
    await page.locator(`main .screen-${screen}`).waitFor({ timeout: 120000 });
    await page.locator(ready).first().waitFor({ timeout: 120000 });
    const ms = Date.now() - t0;
    const readyAt = await page.evaluate(() => performance.now());
    await page.waitForTimeout(300);
    const { firstStart, lastEnd, ...sizes } = await answers();
    // Where the time went: before the first request, waiting for answers,
    // and drawing after the last one (answers that end after the screen is
    // usable, polls say, count as none).
    const toRequest = firstStart === null ? null : Math.round(firstStart - clickedAt);
    const drawing = lastEnd === null || lastEnd > readyAt ? null : Math.round(readyAt - lastEnd);
    const heap = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value;
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    out.push({
      screen,
      ms,
      toRequest,
      drawing,
      ...sizes,
      heapMB: Math.round((heap / 1048576) * 10) / 10,
      elements,
    });
  }
  // The payment dialog: from the click to a form that takes input.
  await page.locator('nav a[href="#/pagos"]').click();
  await page.locator('main tbody tr').first().waitFor({ timeout: 120000 });
  await answers();
  const t0 = Date.now();
  await page.getByRole('button', { name: '+ Registrar pago' }).click();
  await page.locator('dialog[open] [name=amount]').waitFor({ timeout: 120000 });
  const dialogMs = Date.now() - t0;
  // What the dialog asks for when the owner looks a subscription up.
  const chooser = page.locator('dialog[open] [role=combobox]');
  if (await chooser.count()) {
    await chooser.fill('angela');
    await page.locator('dialog[open] [role=option]').first().waitFor({ timeout: 120000 });
  } else await page.waitForTimeout(300);
  await page.waitForTimeout(300);
  const { firstStart, lastEnd, ...dialogSizes } = await answers();
  out.push({ screen: 'registrar pago', ms: dialogMs, ...dialogSizes });
  return out;
}

(async () => {
  const label = process.argv[2] || 'run';
  const env = await start();
  try {
    const secs = await seed(env);
    console.log(`seeded ${CLIENTS} clients, ${SUBS} subscriptions, ${PAYMENTS} payments in ${secs.toFixed(0)} s`);
    const rows = await measure(env);
    console.table(rows);
    const file = path.join(__dirname, `results-${label}.json`);
    fs.writeFileSync(
      file,
      `${JSON.stringify({ clients: CLIENTS, subscriptions: SUBS, payments: PAYMENTS, rows }, null, 2)}\n`,
    );
    console.log(`written ${file}`);
    // KAVORIN_BENCH_KEEP=<folder> keeps a copy of the seeded data for looking
    // at its queries afterwards.
    const keep = process.env.KAVORIN_BENCH_KEEP;
    if (keep) {
      fs.mkdirSync(keep, { recursive: true });
      for (const f of fs.readdirSync(env.dataDir).filter((n) => n.startsWith('kavorin.db'))) {
        fs.copyFileSync(path.join(env.dataDir, f), path.join(keep, f));
      }
    }
  } finally {
    await env.stop();
  }
})();
