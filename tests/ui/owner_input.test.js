'use strict';
// What the owner types means what she meant: amounts the Chilean way, phones
// in any form, pasted invite links with junk, search spellings; a second
// payment on the same day is asked about and a delete can be undone.
// Against the real server, with the shop built through its API.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
let sub;
let netflix;
const dialog = () => page.locator('dialog[open]').last();
const go = async (hash) => {
  await page.goto(`${env.base}/#/${hash}`);
  await page.locator('main .screen').waitFor();
};

before(async () => {
  env = await start();
  page = env.page;
  const services = (await env.api('GET', '/api/services')).body;
  netflix = services.find((s) => s.name === 'Netflix');
  const angela = await env.api('POST', '/api/clients', {
    name: 'Ángela Cáceres',
    whatsapp: '955765415',
    email: 'angela@example.com',
  });
  await env.api('POST', '/api/clients', { name: 'Angelo Ruiz', whatsapp: '911112222' });
  const s = await env.api('POST', '/api/subscriptions', {
    client_id: angela.body.id,
    service_id: netflix.id,
    start_date: '2026-12-01',
    end_date: '2027-01-01',
    price: 4990,
  });
  assert.equal(s.status, 200, JSON.stringify(s.body));
  sub = s.body.id;
});

after(async () => {
  if (env) await env.stop();
});

test('amounts are read as the shop writes them, and refused when they are not amounts', async () => {
  await go('inicio');
  const cases = [
    ['4.990', 4990],
    ['$4.990', 4990],
    ['$ 4.990', 4990],
    ['4990', 4990],
    ['12,990', 12.99],
    ['1.234.567,5', 1234567.5],
    ['CLP 5.000', 5000],
    ['0', 0],
    ['1e9', 'error'],
    ['4.99', 'error'],
    ['4.9900', 'error'],
    ['cinco mil', 'error'],
    ['1,234.56', 'error'],
    ['--5', 'error'],
  ];
  const got = await page.evaluate(
    async (texts) => {
      const { parseAmount } = await import('/static/amount.js');
      return texts.map((t) => {
        const r = parseAmount(t);
        return r.error ? 'error' : r.value;
      });
    },
    cases.map(([t]) => t),
  );
  assert.deepEqual(
    got,
    cases.map(([, v]) => v),
  );
});

test('dates are typed day first whatever the browser language', async () => {
  const cases = [
    ['1/2/2027', '2027-02-01'],
    ['01-02-2027', '2027-02-01'],
    ['01.02.27', '2027-02-01'],
    ['2027-02-01', '2027-02-01'],
    ['2/1/2027', '2027-01-02'],
    ['29/02/2028', '2028-02-29'],
    ['29/02/2027', null],
    ['31/04/2027', null],
    ['mañana', null],
    ['', null],
  ];
  const got = await page.evaluate(
    async (texts) => {
      const { parseDate } = await import('/static/amount.js');
      return texts.map((t) => parseDate(t));
    },
    cases.map(([t]) => t),
  );
  assert.deepEqual(
    got,
    cases.map(([, v]) => v),
  );
});

test('a payment typed "$4.990" stores 4990, shown before saving; "1e9" stores nothing', async () => {
  await go('pagos');
  await page.getByRole('button', { name: '+ Registrar pago' }).click();
  const d = dialog();
  // Nothing is chosen until the owner chooses.
  assert.equal(await d.getByRole('combobox', { name: 'Suscripción' }).inputValue(), '');
  const amount = d.getByLabel(/^Monto/);
  await amount.fill('1e9');
  await d.getByText('sin «e»', { exact: false }).waitFor();
  await d.getByRole('combobox', { name: 'Suscripción' }).fill('angela');
  await d.getByRole('combobox', { name: 'Suscripción' }).press('Enter');
  await d.getByRole('button', { name: 'Registrar pago' }).click();
  await page.waitForTimeout(300);
  assert.equal((await env.api('GET', `/api/payments?subscription_id=${sub}`)).body.length, 0);
  await amount.fill('$4.990');
  await d.getByText('Se guardará $4.990').waitFor();
  await env.shot('pago-monto');
  await d.getByRole('button', { name: 'Registrar pago' }).click();
  await d.waitFor({ state: 'detached' });
  const paid = (await env.api('GET', `/api/payments?subscription_id=${sub}`)).body;
  assert.deepEqual(
    paid.map((p) => p.amount),
    [4990],
  );
});

test('a second payment of the same amount on the same day, and one ten times the price, are asked about', async () => {
  await go('pagos');
  await page.getByRole('button', { name: '+ Registrar pago' }).click();
  const d = page.locator('dialog[open]').first();
  await d.getByRole('combobox', { name: 'Suscripción' }).fill('9 5576 5415');
  await d.getByRole('option', { name: /Ángela Cáceres — Netflix/ }).click();
  await d.getByLabel(/^Monto/).fill('50.000');
  await d.getByRole('button', { name: 'Registrar pago' }).click();
  await dialog().getByText('más de diez veces el precio', { exact: false }).waitFor();
  await dialog().getByRole('button', { name: 'Cancelar' }).click();
  await d.getByLabel(/^Monto/).fill('4.990');
  await d.getByRole('button', { name: 'Registrar pago' }).click();
  await dialog()
    .getByText(/Ya hay un pago de \$4\.990 de esta suscripción/)
    .waitFor();
  await env.shot('pago-repetido');
  await dialog().getByRole('button', { name: 'Cancelar' }).click();
  await page.keyboard.press('Escape');
  assert.equal((await env.api('GET', `/api/payments?subscription_id=${sub}`)).body.length, 1);
});

test('a client is found by a phone in any form and by a name without its accents', async () => {
  const spellings = ['9 5576 5415', '955765415', '+56 9 5576 5415', '+56955765415', 'angela', 'CACERES', 'ángela các'];
  await go('clientes');
  const box = page.getByRole('searchbox', { name: 'Buscar clientes' });
  for (const q of spellings) {
    await box.fill(q);
    await page
      .waitForFunction(
        () =>
          document.querySelectorAll('main tbody tr').length === 1 &&
          /Ángela Cáceres/.test(document.querySelector('main tbody').innerText),
        null,
        { timeout: 5000 },
      )
      .catch(() => assert.fail(`«${q}» did not find only Ángela Cáceres`));
  }
  // The phone reads in one form.
  await page.locator('main tbody').getByText('+56 9 5576 5415').waitFor();
});

test('the global search opens the client first, however the phone or name is typed', async (t) => {
  if (!(await env.hasRoute('GET', '/api/search?q=an'))) return t.skip('no search route');
  for (const q of ['ángela cáceres', 'Angela', '+56 9 5576 5415']) {
    await go('inicio');
    const box = page.getByRole('combobox', { name: 'Buscar en todo' });
    await box.fill(q);
    await box.press('Enter');
    await page
      .waitForURL(/#\/clientes\/\d+/, { timeout: 5000 })
      .catch(() => assert.fail(`«${q}» did not open the client`));
    await page.locator('main h1', { hasText: 'Ángela Cáceres' }).waitFor();
  }
});

test('pasted invite links keep only new http and https links and say what was skipped', async () => {
  const cases = [
    ['hola esto no es un link', [], 6],
    ['https://x.example/a https://x.example/a', ['https://x.example/a'], 1],
    ['ftp://x.example/b javascript:alert(1) http://x.example/c', ['http://x.example/c'], 2],
    ['https://x.example/pool\nhttps://x.example/d', ['https://x.example/d'], 1],
  ];
  const got = await page.evaluate(async (list) => {
    const { splitLinks } = await import('/static/screens/accounts.js');
    return list.map(([text]) => {
      const r = splitLinks(text, ['https://x.example/pool']);
      return [r.add, r.skipped.length];
    });
  }, cases);
  assert.deepEqual(
    got,
    cases.map(([, add, skipped]) => [add, skipped]),
  );

  const acc = await env.api('POST', '/api/accounts', {
    service_id: netflix.id,
    alias: 'Netflix Enlaces',
    model: 'enlace',
    max_slots: 5,
  });
  await go('cuentas');
  const card = page.locator('article.acc', { hasText: 'Netflix Enlaces' });
  await card.getByRole('button', { name: /Enlaces/ }).click();
  const area = dialog().getByLabel('Enlaces nuevos');
  await area.fill('hola esto no es un link');
  await dialog().getByText('No hay ningún enlace nuevo para agregar.').waitFor();
  await area.fill('hola https://x.example/1 https://x.example/1');
  await dialog()
    .getByText(/Se dejan afuera: «hola» \(no es un enlace\), «https:\/\/x\.example\/1» \(repetido\)/)
    .waitFor();
  await env.shot('enlaces-pegados');
  await dialog().getByRole('button', { name: 'Agregar 1 enlace' }).click();
  await page.getByText('1 enlace agregado').waitFor();
  await area.fill('https://x.example/1');
  await dialog()
    .getByText(/«https:\/\/x\.example\/1» \(repetido\)/)
    .waitFor();
  await page.keyboard.press('Escape');
  const links = (await env.api('GET', `/api/accounts/${acc.body.id}/invite-links`)).body;
  assert.deepEqual(
    links.map((l) => l.link),
    ['https://x.example/1'],
  );
});

test('spreadsheet formulas in exported fields are made inert', async () => {
  const cases = [
    ['=1+1', "'=1+1"],
    ['+569', "'+569"],
    ['-3', "'-3"],
    ['@SUM', "'@SUM"],
    ['\tx', "'\tx"],
    ['a;b', '"a;b"'],
    ['Ana', 'Ana'],
    [4990.5, '4990,5'],
    [-5, '-5'],
  ];
  const got = await page.evaluate(async (list) => {
    const { csvField } = await import('/static/csv.js');
    return list.map(([v]) => csvField(v));
  }, cases);
  assert.deepEqual(
    got,
    cases.map(([, out]) => out),
  );
});

test('refused fields and counts read as the owner reads them', async () => {
  const got = await page.evaluate(async () => {
    const w = await import('/static/words.js');
    const ui = await import('/static/format.js');
    return [
      w.fieldMessage({ type: 'missing', msg: 'Field required' }),
      w.fieldMessage({
        type: 'string_too_short',
        msg: 'String should have at least 1 character',
        ctx: { min_length: 1 },
      }),
      w.fieldMessage({ type: 'greater_than', msg: 'Input should be greater than 0', ctx: { gt: 0 } }),
      w.fieldMessage({ type: 'value_error', msg: 'Fecha inválida, use formato YYYY-MM-DD' }),
      w.methodLabel('online:mercadopago'),
      w.phoneText('56955765415'),
      ui.money(-1851853),
      ui.plural(12002, 'suscripción', 'suscripciones'),
    ];
  });
  assert.deepEqual(got, [
    'Completá este campo.',
    'No puede quedar vacío.',
    'Tiene que ser mayor que cero.',
    'Fecha inválida: escribila como DD/MM/AAAA.',
    'Mercado Pago (en línea)',
    '+56 9 5576 5415',
    '-$1.851.853',
    '12.002 suscripciones',
  ]);
});

test('columns sort on click and ticked messages are marked sent together', async () => {
  const c = await env.api('POST', '/api/clients', { name: 'Zoe Ñuñoa', whatsapp: '933334444' });
  for (const [price, end] of [
    [15990, '2027-01-05'],
    [990, '2027-01-09'],
  ]) {
    const s = await env.api('POST', '/api/subscriptions', {
      client_id: c.body.id,
      service_id: netflix.id,
      start_date: '2026-12-01',
      end_date: end,
      price,
    });
    // Each renewal queues a message for the queue below.
    await env.api('POST', `/api/subscriptions/${s.body.id}/renew`, {
      new_end_date: '2027-03-01',
      record_payment: false,
    });
  }
  await go('suscripciones');
  const firstPrice = () => page.locator('main tbody tr').first().locator('td.num').first().innerText();
  await page.getByRole('button', { name: /^Precio/ }).click();
  await page.waitForFunction(() => document.querySelector('main th[aria-sort="ascending"]'));
  await page.waitForFunction(() => /\$990/.test(document.querySelector('main tbody tr td.num').innerText));
  assert.equal(await firstPrice(), '$990');
  await page.getByRole('button', { name: /^Precio/ }).click();
  await page.waitForFunction(() => /\$15\.990/.test(document.querySelector('main tbody tr td.num').innerText));
  await env.shot('suscripciones-orden');

  await go('mensajes');
  const rows = page.locator('main tbody tr:has(input[type=checkbox])');
  await rows.first().waitFor();
  const ids = [];
  for (const i of [0, 1]) {
    await rows.nth(i).locator('input[type=checkbox]').check();
    ids.push(Number(await rows.nth(i).getAttribute('data-id')));
  }
  await page.getByRole('button', { name: /Marcar enviados/ }).click();
  await page.getByText('2 mensajes marcados como enviados').waitFor();
  const sent = (await env.api('GET', '/api/notifications?status=sent')).body.map((n) => n.id);
  assert.ok(
    ids.every((id) => sent.includes(id)),
    JSON.stringify({ ids, sent }),
  );
});

test('the start page draws its own loading view before any file or answer arrives', async () => {
  const html = await (await fetch(env.base)).text();
  const head = html.slice(0, html.indexOf('<link rel="stylesheet"'));
  assert.match(head, /<style>[^]*\.boot-view[^]*<\/style>/);
  assert.match(html, /<div class="boot-view"[^]*Cargando Kavorin Pro…/);
  assert.match(head, /<link rel="icon" href="data:image\/svg\+xml/);
});

test('the clients list exports as CSV with formulas made inert', async () => {
  await env.api('POST', '/api/clients', {
    name: '=HYPERLINK("http://x.example")',
    whatsapp: '987650001',
    email: 'f@example.com',
  });
  await go('clientes');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: /Exportar CSV/ }).click(),
  ]);
  const text = require('node:fs').readFileSync(await download.path(), 'utf8');
  const lines = text
    .replace(/^\ufeff/, '')
    .trim()
    .split('\r\n');
  assert.equal(lines[0], 'Nombre;WhatsApp;Teléfono;Email;Telegram;Suscripciones activas;Alta;Notas');
  const clients = (await env.api('GET', '/api/clients')).body;
  assert.equal(lines.length, clients.length + 1);
  const line = lines.find((l) => l.includes('HYPERLINK'));
  // A phone starts with "+" too: a spreadsheet would read it as a formula.
  assert.ok(line.startsWith(`"'=HYPERLINK(""http://x.example"")";'+56 9 8765 0001;;f@example.com;;0;`), line);
  assert.ok(!lines.some((l) => /^=/.test(l)));
  // The day a client was added is the shop's day, not the stored UTC one.
  const made = clients.find((x) => x.name.startsWith('=HYPERLINK')).created_at;
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-GB', {
      timeZone: 'America/Santiago',
      day: '2-digit',
      month: '2-digit',
      year: 'numeric',
    })
      .formatToParts(new Date(`${made}Z`))
      .map((p) => [p.type, p.value]),
  );
  assert.equal(line.split(';')[6], `${parts.day}/${parts.month}/${parts.year}`);
});

test('ticked subscriptions are expelled together', async () => {
  const c = await env.api('POST', '/api/clients', { name: 'Bruno Díaz', whatsapp: '987650002' });
  const ids = [];
  for (const end of ['2027-02-01', '2027-02-02']) {
    ids.push(
      (
        await env.api('POST', '/api/subscriptions', {
          client_id: c.body.id,
          service_id: netflix.id,
          start_date: '2026-12-01',
          end_date: end,
          price: 3990,
        })
      ).body.id,
    );
  }
  await go('suscripciones?q=bruno');
  const rows = page.locator('main tbody tr', { hasText: 'Bruno Díaz' });
  await rows.nth(1).waitFor();
  await rows.nth(0).locator('input[type=checkbox]').check();
  await rows.nth(1).locator('input[type=checkbox]').check();
  await page.getByRole('button', { name: /^🚫 Expulsar$/ }).click();
  await dialog().getByRole('button', { name: 'Expulsar' }).click();
  await page.getByText('2 expulsadas.', { exact: false }).waitFor();
  const subs = (await env.api('GET', `/api/subscriptions?status=all&client_id=${c.body.id}`)).body;
  assert.deepEqual(subs.map((s) => s.status).sort(), ['expelled', 'expelled']);
  assert.deepEqual(subs.map((s) => s.id).sort(), ids.sort());
});

test('a deleted payment can be brought back within a few seconds', async () => {
  await go('pagos');
  const row = page.locator('tbody tr', { hasText: 'Ángela Cáceres' });
  await row.getByRole('button', { name: 'Eliminar' }).click();
  await dialog().getByRole('button', { name: 'Eliminar pago' }).click();
  await page.getByRole('button', { name: 'Deshacer' }).click();
  await page.getByText('Listo, no se eliminó.').waitFor();
  await page.waitForTimeout(6500);
  assert.equal((await env.api('GET', `/api/payments?subscription_id=${sub}`)).body.length, 1);
  assert.equal(await row.isVisible(), true);
  assert.deepEqual(env.pageErrors, []);
});
