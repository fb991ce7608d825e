'use strict';
// Sections that load on their own: a client's page asks for the client's
// payments once; a section whose request fails says so with a retry while
// the rest of its screen keeps working; and search snippets write phones
// the way the rest of the interface does.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
let client;
let subs;
let account;
const dialog = () => page.locator('dialog[open]').last();
// Opens a screen afresh, even when the page already shows it.
const go = async (hash) => {
  await page.goto('about:blank');
  await page.goto(`${env.base}/#/${hash}`);
  await page.locator('main .screen').waitFor();
};

// Answers every request to the route `path` with a server error until the
// returned function is called.
async function failing(path) {
  const pattern = (url) => path.test(url.pathname);
  const handler = (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"Error interno"}' });
  await page.route(pattern, handler);
  return () => page.unroute(pattern, handler);
}

before(async () => {
  env = await start();
  page = env.page;
  const netflix = (await env.api('GET', '/api/services')).body.find((s) => s.name === 'Netflix');
  client = (await env.api('POST', '/api/clients', { name: 'Marta Sección', whatsapp: '955765415' })).body.id;
  account = (
    await env.api('POST', '/api/accounts', {
      service_id: netflix.id,
      alias: 'Netflix Casa',
      max_slots: 4,
      renewal_date: '2027-01-10',
    })
  ).body.id;
  subs = [];
  for (const [end, price] of [
    ['2027-01-20', 4990],
    ['2027-02-20', 3990],
  ]) {
    const s = await env.api('POST', '/api/subscriptions', {
      client_id: client,
      service_id: netflix.id,
      account_id: account,
      start_date: '2026-12-20',
      end_date: end,
      price,
    });
    assert.equal(s.status, 200, JSON.stringify(s.body));
    subs.push(s.body.id);
  }
  for (const [sub, amount] of [
    [subs[0], 4990],
    [subs[1], 3990],
    [subs[1], 3990],
  ]) {
    const p = await env.api('POST', '/api/payments', { subscription_id: sub, amount, method: 'efectivo' });
    assert.equal(p.status, 200, JSON.stringify(p.body));
  }
});

after(async () => {
  if (env) await env.stop();
});

test("a client's page asks for all of the client's payments in one request", async () => {
  const asked = [];
  const seen = (req) => {
    if (new URL(req.url()).pathname === '/api/payments') asked.push(new URL(req.url()).searchParams);
  };
  page.on('request', seen);
  await go(`clientes/${client}`);
  await page.getByRole('heading', { name: 'Pagos (3)' }).waitFor();
  page.off('request', seen);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].get('client_id'), String(client));
  assert.equal(asked[0].get('subscription_id'), null);
  const rows = page.locator('main section', { hasText: 'Pagos (3)' }).locator('tbody tr');
  assert.equal(await rows.count(), 3);
  await env.shot('cliente-1280');
  await page.setViewportSize({ width: 960, height: 620 });
  await env.shot('cliente-960');
  await page.setViewportSize({ width: 1280, height: 820 });
  assert.deepEqual(env.pageErrors, []);
});

// Each section that loads on its own: where it is, what fails, what it says,
// and what shows once the retry succeeds.
const SECTIONS = [
  {
    name: "the client's payments",
    fails: /^\/api\/payments$/,
    open: () => go(`clientes/${client}`),
    notice: 'No pudimos cargar los pagos; reintentá.',
    // The subscriptions beside it still work: their menu opens.
    stillWorks: async () => {
      await page.getByRole('heading', { name: 'Suscripciones (2)' }).waitFor();
      await page.getByRole('button', { name: 'Acciones ▾' }).first().click();
      await page.getByRole('menuitem', { name: '🔁 Renovar' }).first().waitFor();
      await page.keyboard.press('Escape');
    },
    loaded: () => page.getByRole('heading', { name: 'Pagos (3)' }),
    shot: 'cliente-sin-pagos',
  },
  {
    name: 'the account renewals',
    fails: /^\/api\/account-renewals$/,
    open: () => go('cuentas'),
    notice: 'No pudimos cargar las próximas renovaciones; reintentá.',
    stillWorks: () => page.locator(`#acc-${account}`).getByText('Netflix Casa').waitFor(),
    loaded: () => page.locator('.chip', { hasText: 'Netflix Casa' }),
    shot: 'cuentas-sin-renovaciones',
  },
  {
    name: "a subscription's payment links",
    fails: /^\/api\/subscriptions\/\d+\/payment-links$/,
    open: async () => {
      await go(`clientes/${client}`);
      await page.getByRole('button', { name: 'Acciones ▾' }).first().click();
      await page.getByRole('menuitem', { name: '💳 Links de pago' }).click();
      await dialog().waitFor();
    },
    notice: 'No pudimos cargar los links de pago; reintentá.',
    stillWorks: () => dialog().getByRole('button', { name: '💳 Crear link nuevo' }).waitFor(),
    loaded: () => dialog().getByText('Todavía no hay links de pago para esta suscripción.'),
    shot: 'links-sin-cargar',
  },
];

for (const s of SECTIONS) {
  test(`when ${s.name} cannot be loaded the section says so and retries`, async () => {
    const recover = await failing(s.fails);
    await s.open();
    const notice = page.getByRole('alert').filter({ hasText: s.notice });
    await notice.waitFor();
    assert.match(await notice.innerText(), /Error interno/);
    await s.stillWorks();
    await env.shot(`${s.shot}-1280`);
    await page.setViewportSize({ width: 960, height: 620 });
    await env.shot(`${s.shot}-960`);
    await page.setViewportSize({ width: 1280, height: 820 });
    // Still failing: the retry says so again.
    await notice.getByRole('button', { name: 'Reintentar' }).click();
    await page.getByRole('alert').filter({ hasText: s.notice }).getByRole('button', { name: 'Reintentar' }).waitFor();
    await recover();
    await page.getByRole('alert').filter({ hasText: s.notice }).getByRole('button', { name: 'Reintentar' }).click();
    await s.loaded().waitFor();
    assert.equal(await page.getByText(s.notice).count(), 0);
    await page.keyboard.press('Escape');
    assert.deepEqual(env.pageErrors, []);
  });
}

test("the search shows a client's number as the rest of the interface writes it", async () => {
  await go('inicio');
  const box = page.getByRole('combobox', { name: 'Buscar en todo' });
  for (const typed of ['Marta Sección', '5576 5415']) {
    await box.fill(typed);
    const hit = page.locator('#search-results [role=option]', { hasText: 'Marta Sección' }).first();
    await hit.waitFor();
    await hit.locator('.snippet').waitFor();
    assert.match(await hit.locator('.snippet').innerText(), /\+56 9 5576 5415/, typed);
    assert.doesNotMatch(await hit.locator('.snippet').innerText(), /955765415/, typed);
  }
  await box.fill('');
  assert.deepEqual(env.pageErrors, []);
});

test('not knowing how many messages wait is never shown as none waiting', async () => {
  await go('mensajes');
  const recover = await failing(/^\/api\/notifications$/);
  try {
    await page.getByRole('button', { name: '📤 Enviar todo ahora' }).click();
    await page
      .getByRole('alert')
      .filter({ hasText: 'No pudimos contar los mensajes pendientes; reintentá.' })
      .waitFor();
    assert.equal(await page.getByText('No hay mensajes pendientes para enviar.').count(), 0);
  } finally {
    await recover();
  }
  assert.deepEqual(env.pageErrors, []);
});

test('the subscriptions of a client the address names stay marked as filtered', async () => {
  const picker = () => page.locator('main [role=combobox]').first();
  // The client's name cannot be read now: the picker still names the filter.
  const recover = await failing(/^\/api\/clients\/\d+$/);
  try {
    await go(`suscripciones?client_id=${client}`);
    await page.locator('main tbody tr').first().waitFor();
    assert.equal(await picker().inputValue(), `Cliente #${client}`);
    assert.equal(await page.locator('main tbody tr').count(), 2);
  } finally {
    await recover();
  }
  // Read as usual: the picker names the client.
  await go(`suscripciones?client_id=${client}`);
  await page.locator('main tbody tr').first().waitFor();
  assert.equal(await picker().inputValue(), 'Marta Sección');
  assert.equal(await page.locator('main tbody tr').count(), 2);
  // A client that no longer exists filters nothing, and the owner is told.
  await go('suscripciones?client_id=999999');
  await page.getByText('Ese cliente ya no existe: se muestran todas las suscripciones.').waitFor();
  assert.equal(await picker().inputValue(), '');
  assert.deepEqual(env.pageErrors, []);
});
