'use strict';
// A new shop owner's first session, through the browser against the real
// server: account, client, subscription, renewal and its message, payment,
// dashboard, search, reminder days, backup, and a refused form. Every screen
// is photographed into build/ui-screenshots.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./harness');

let env;
let page;
const dialog = () => page.locator('dialog[open]');
// Chooses in a searchable picker: types, waits for the option, takes it.
const pick = async (scope, label, text, option) => {
  await scope.getByRole('combobox', { name: label }).fill(text);
  await scope.getByRole('option', { name: option }).first().click();
};
const go = async (hash) => {
  await page.goto(`${env.base}/#/${hash}`);
  await page.locator('main .screen').waitFor();
};

before(async () => {
  env = await start();
  page = env.page;
});

after(async () => {
  if (env) await env.stop();
});

test('the start page loads its assets with the version and the token in place', async () => {
  const res = await page.goto(env.base);
  const html = await res.text();
  assert.ok(!html.includes('__KAVORIN_TOKEN__'));
  assert.match(html, /\/static\/app\.js\?v=\d/);
  await page.locator('nav.sidebar').waitFor();
  assert.equal(await page.locator('nav.sidebar a').count(), 13);
});

test('dates, times and money read as the shop reads them, across the clock change', async () => {
  const got = await page.evaluate(async () => {
    const ui = await import('/static/format.js');
    const subs = await import('/static/screens/sub_actions.js');
    return {
      date: ui.fmtDate('2026-12-21'),
      beforeJump: ui.fmtStamp('2026-09-06T03:30:00'),
      afterJump: ui.fmtStamp('2026-09-06T04:30:00'),
      nextDay: ui.addDays('2026-09-05', 1),
      monthEnd: ui.addMonths('2027-01-31', 1),
      leap: ui.addMonths('2028-01-31', 1),
      yearEnd: ui.addMonths('2026-12-15', 1),
      money: ui.money(1234567.4),
      paidAt: subs.paymentBody(5, { amount: 10, method: 'efectivo', notes: '', paid_at: '2026-09-06T01:30' }).paid_at,
      noPaidAt: subs.paymentBody(5, { amount: 10, method: 'efectivo', notes: '', paid_at: '' }).paid_at,
    };
  });
  assert.deepEqual(got, {
    date: '21/12/2026',
    beforeJump: '05/09/2026 23:30',
    afterJump: '06/09/2026 01:30',
    nextDay: '2026-09-06',
    monthEnd: '2027-02-28',
    leap: '2028-02-29',
    yearEnd: '2027-01-15',
    money: '$1.234.567',
    paidAt: '2026-09-06T04:30:00',
    noPaidAt: null,
  });
});

test('a new service account appears in Mis Cuentas with its free seats', async () => {
  await go('cuentas');
  await page.getByRole('button', { name: /Nueva cuenta/ }).click();
  const d = dialog();
  await d.getByLabel('Servicio').selectOption({ label: 'Netflix' });
  await d.getByLabel('Nombre de la cuenta').fill('Netflix Familia');
  await d.getByLabel('Email / usuario').fill('familia@example.com');
  await d.getByLabel('Contraseña').fill('clave-secreta-1');
  await d.getByLabel('Lugares (máximo)').fill('4');
  await d.getByLabel(/Lo que pagás por ciclo/).fill('12000');
  await d.getByRole('button', { name: 'Crear cuenta' }).click();
  await d.waitFor({ state: 'detached' });
  const card = page.locator('article.acc', { hasText: 'Netflix Familia' });
  await card.waitFor();
  await card.getByText('0/4 lugares').waitFor();
  // The password stays hidden until asked for.
  assert.equal(await card.getByText('clave-secreta-1').count(), 0);
  await card.getByRole('button', { name: 'Mostrar' }).first().click();
  await card.getByText('clave-secreta-1').waitFor();
  await env.shot('cuentas');
});

test('a refused client form shows the server message beside the field and keeps what was typed', async () => {
  await go('clientes');
  await page.getByRole('button', { name: /Nuevo cliente/ }).click();
  const d = dialog();
  await d.getByLabel('Nombre').fill('Ana Pérez');
  await d.getByLabel('WhatsApp').fill('961234567');
  await d.getByLabel('Email').fill('ana-sin-arroba');
  await d.getByRole('button', { name: 'Crear cliente' }).click();
  const email = d.getByLabel('Email');
  await page.waitForFunction(
    () => document.querySelector('dialog[open] [name=email]')?.getAttribute('aria-invalid') === 'true',
  );
  const errId = await email.getAttribute('aria-describedby');
  assert.match(await d.locator(`[id="${errId}"]`).innerText(), /Email inválido \(falta @\)/);
  assert.equal(await d.getByLabel('Nombre').inputValue(), 'Ana Pérez');
  assert.equal(await d.getByLabel('WhatsApp').inputValue(), '961234567');
  await env.shot('cliente-rechazado');

  // Corrected and sent with Enter from the keyboard.
  await email.fill('ana@example.com');
  await email.press('Enter');
  await d.waitFor({ state: 'detached' });
  await page.locator('table.table td', { hasText: 'Ana Pérez' }).waitFor();

  // A duplicate is refused with the server's own words, shown in the form.
  await page.getByRole('button', { name: /Nuevo cliente/ }).click();
  await dialog().getByLabel('Nombre').fill('Ana Pérez');
  await dialog().getByLabel('WhatsApp').fill('961234567');
  await dialog().getByRole('button', { name: 'Crear cliente' }).click();
  // A server that checks phones first asks about the number another client has.
  if ((await env.api('GET', '/api/clients/check-phone?phone=961234567')).status === 200) {
    const ask = page.locator('dialog[open]').last();
    await ask.getByText('Este número ya lo tiene Ana Pérez.').waitFor();
    await ask.getByRole('button', { name: 'Sí, guardar así' }).click();
  }
  await dialog().getByRole('alert').filter({ hasText: 'Ya existe un cliente con ese nombre y WhatsApp' }).waitFor();
  // Escape closes the dialog without saving.
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await page.locator('table.table td', { hasText: 'Ana Pérez' }).count(), 1);
  await env.shot('clientes');
});

test('a subscription is created on the account chosen among those with free seats', async () => {
  await go('suscripciones');
  await page.getByRole('button', { name: /Nueva suscripción/ }).click();
  const d = dialog();
  await pick(d, 'Cliente', 'ana', /Ana Pérez/);
  await d.getByLabel('Servicio').selectOption({ label: 'Netflix' });
  const account = d.getByLabel('Cuenta');
  const options = await account.locator('option').allInnerTexts();
  assert.deepEqual(options, ['Sin cuenta', 'Netflix Familia (0/4 ocupados)']);
  await account.selectOption({ label: 'Netflix Familia (0/4 ocupados)' });
  await d.getByLabel('Perfil', { exact: true }).fill('Ana');
  await d.getByLabel(/^Precio/).fill('5000');
  await d.getByRole('button', { name: 'Crear suscripción' }).click();
  // The account has a login to hand over: the hint offers to send it.
  await dialog().getByText('Enviar datos', { exact: false }).first().waitFor();
  await page.keyboard.press('Escape');
  const row = page.locator('tbody tr', { hasText: 'Ana Pérez' });
  await row.waitFor();
  await row.getByText('Activa').waitFor();
  await env.shot('suscripciones');
});

test('renewing queues the renewal message, which is then sent from the queue', async (t) => {
  await go('suscripciones');
  const row = page.locator('tbody tr', { hasText: 'Ana Pérez' });
  await row.getByRole('button', { name: /Acciones/ }).click();
  await env.shot('suscripcion-acciones');
  await row.getByRole('menuitem', { name: /Renovar/ }).click();
  const d = dialog();
  await env.shot('renovar');
  const newEnd = await d.getByLabel('Nueva fecha de vencimiento').inputValue();
  assert.match(newEnd, /^\d{2}\/\d{2}\/\d{4}$/);
  await d.getByRole('button', { name: 'Renovar' }).click();
  await d.waitFor({ state: 'detached' });
  // The notice says the payment was recorded, so it is not recorded twice.
  await page.getByText(/Se registró el pago de \$5\.000/).waitFor();
  await row.getByText(newEnd).waitFor();

  await go('mensajes');
  const msg = page.locator('tbody tr', { hasText: 'Ana Pérez' }).filter({ hasText: 'Renovación' });
  await msg.waitFor();
  await msg.getByText('Pendiente').waitFor();
  await msg.locator('summary').click();
  await msg.locator('pre.msg-text').waitFor();
  await env.shot('mensajes');

  if (!(await env.hasRoute('GET', '/api/whatsapp/status'))) {
    t.skip('this server has no WhatsApp control routes yet');
    return;
  }
  env.wa.link();
  await msg.getByRole('button', { name: 'Enviar ahora' }).click();
  await page.getByText('Enviado a Ana Pérez').waitFor();
  assert.equal(env.wa.state.sent.length, 1, JSON.stringify(env.wa.state.sent));
  assert.equal(env.wa.state.sent[0].phone, '56961234567');
  assert.match(env.wa.state.sent[0].message, /Ana Pérez/);
  await page.getByRole('button', { name: 'Enviados' }).click();
  await page
    .locator('tbody tr', { hasText: 'Ana Pérez' })
    .filter({ hasText: 'Renovación' })
    .getByText('Enviado')
    .first()
    .waitFor();
});

test('a payment recorded by hand is listed and shows on the dashboard', async (t) => {
  await go('pagos');
  await page.getByRole('button', { name: /Registrar pago/ }).click();
  const d = dialog();
  await pick(d, 'Suscripción', 'ana', /Ana Pérez — Netflix/);
  await d.getByLabel(/^Monto/).fill('7500');
  await d.getByLabel('Medio de pago').selectOption('transferencia');
  await d.getByRole('button', { name: 'Registrar pago' }).click();
  await d.waitFor({ state: 'detached' });
  const row = page.locator('tbody tr', { hasText: 'transferencia' });
  await row.getByText('$7.500').waitFor();
  await env.shot('pagos');

  if (!(await env.hasRoute('GET', '/api/dashboard'))) {
    t.skip('this server has no dashboard route yet');
    return;
  }
  await go('inicio');
  await page.locator('.recent-payments li', { hasText: 'Ana Pérez' }).filter({ hasText: '$7.500' }).waitFor();
  await env.shot('inicio');
});

test('the global search finds the client and opens the record', async (t) => {
  if (!(await env.hasRoute('GET', '/api/search?q=an'))) {
    t.skip('this server has no search route yet');
    return;
  }
  await go('inicio');
  const box = page.getByRole('combobox', { name: 'Buscar en todo' });
  await box.fill('ana pe');
  const hit = page.locator('#search-results [role=option]', { hasText: 'Ana Pérez' }).first();
  await hit.waitFor();
  await env.shot('busqueda');
  await box.press('ArrowDown');
  await box.press('Enter');
  await page.waitForURL(/#\/(clientes|suscripciones|pagos)/);
  await page.locator('main h1').waitFor();
});

test('the reminder days are saved and read back cleaned', async () => {
  await go('ajustes');
  const before = page.getByLabel(/Avisar antes del vencimiento/);
  await before.fill('5, 2, 5');
  await page.getByLabel(/Avisar después del vencimiento/).fill('');
  await page.getByRole('button', { name: 'Guardar días' }).click();
  await page.getByText('Días de aviso guardados').waitFor();
  assert.equal(await before.inputValue(), '5, 2');
  const r = await env.api('GET', '/api/reminders/config');
  assert.deepEqual([r.body.days_before, r.body.days_after], [[5, 2], []]);
  // A piece that is not a number is marked on its field, nothing is sent.
  await before.fill('3, mañana');
  await page.getByRole('button', { name: 'Guardar días' }).click();
  await page.getByText('«mañana» no es un número de días').waitFor();
  await env.shot('ajustes');
});

test('a backup made now appears in the list of copies', async () => {
  await go('respaldos');
  const rows = page.locator('table.table tbody tr:not(:has(td.empty))');
  const n = await rows.count();
  await page.getByRole('button', { name: /Respaldar ahora/ }).click();
  await page.getByText(/Copia creada: kavorin-\d{8}-\d{6}\.db/).waitFor();
  await page.waitForFunction(
    (k) => document.querySelectorAll('table.table tbody tr:not(:has(td.empty))').length > k,
    n,
  );
  await env.shot('respaldos');
});

test('a password change names who gets a message; invite links are pasted in bulk', async (t) => {
  if (!(await env.hasRoute('GET', '/api/accounts/1/invite-links'))) {
    t.skip('this server has no credential or invite-link routes yet');
    return;
  }
  await go('cuentas');
  const card = page.locator('article.acc', { hasText: 'Netflix Familia' });
  await card.getByRole('button', { name: /Cambiar contraseña/ }).click();
  const d = dialog();
  await d.getByText('Se enviará un mensaje con la nueva contraseña a 1 cliente activo: Ana Pérez.').waitFor();
  await d.getByLabel('Nueva contraseña').fill('clave-nueva-2');
  await env.shot('cambiar-contrasena');
  await d.getByRole('button', { name: 'Guardar y avisar a 1' }).click();
  await page.getByText('Contraseña actualizada. 1 mensaje quedó en la cola para los clientes activos.').waitFor();
  await card.getByRole('button', { name: 'Mostrar' }).first().click();
  await card.getByText('clave-nueva-2').waitFor();

  await card.getByRole('button', { name: /Enlaces/ }).click();
  await dialog().getByLabel('Enlaces nuevos').fill('https://example.com/join/1\n  https://example.com/join/2 \n\n');
  await dialog().getByText('Se agregarán 2 enlaces.').waitFor();
  await dialog().getByRole('button', { name: 'Agregar 2 enlaces' }).click();
  await page.getByText('2 enlaces agregados').waitFor();
  assert.equal(await dialog().locator('li', { hasText: 'Disponible' }).count(), 2);
  await env.shot('enlaces');
  await page.keyboard.press('Escape');
});

test('deleting a client first says what it will do', async () => {
  await go('clientes');
  await page.locator('tbody tr', { hasText: 'Ana Pérez' }).getByRole('button', { name: 'Eliminar' }).click();
  await dialog()
    .getByText('Se eliminará a Ana Pérez y se cancelarán 1 suscripción activa.', { exact: false })
    .waitFor();
  await dialog().getByRole('button', { name: 'Cancelar' }).click();
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await page.locator('tbody tr', { hasText: 'Ana Pérez' }).count(), 1);
});

test('every screen opens without a script error, also at the smallest window', async () => {
  const screens = [
    'inicio',
    'clientes',
    'suscripciones',
    'cuentas',
    'servicios',
    'pagos',
    'mensajes',
    'whatsapp',
    'finanzas',
    'ajustes',
    'respaldos',
  ];
  for (const s of screens) {
    await go(s);
    await page.waitForTimeout(150);
    await env.shot(`pantalla-${s}`);
  }
  await page.setViewportSize({ width: 960, height: 620 });
  for (const s of screens) {
    await go(s);
    await page.waitForTimeout(150);
    await env.shot(`pequena-${s}`);
    // Nothing is wider than the window: no cut column, no sideways scroll.
    const wide = await page.evaluate(
      () =>
        [...document.querySelectorAll('main .table-wrap, main .panel')].filter(
          (el) => el.scrollWidth > el.clientWidth + 1,
        ).length,
    );
    assert.equal(wide, 0, `${s} is cut at 960 × 620`);
  }
  await page.setViewportSize({ width: 1280, height: 820 });
  const clients = await env.api('GET', '/api/clients');
  await go(`clientes/${clients.body[0].id}`);
  await env.shot('cliente-detalle');
  assert.deepEqual(env.pageErrors, []);
});

test('a full backup is verified, refused under a wrong password, then restored after saying its date', async () => {
  const before = await env.api('POST', '/api/clients', { name: 'Antes Del Respaldo', whatsapp: '+56987650002' });
  assert.equal(before.status, 200, JSON.stringify(before.body));
  const exported = await fetch(`${env.base}/api/admin/backup/full-export`, {
    method: 'POST',
    headers: { 'X-Kavorin-Token': env.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: 'clave-del-respaldo' }),
  });
  assert.equal(exported.status, 200);
  const archive = path.join(env.dataDir, 'llevado.kavorinbak');
  fs.writeFileSync(archive, Buffer.from(await exported.arrayBuffer()));
  const later = await env.api('POST', '/api/clients', { name: 'Después Del Respaldo', whatsapp: '+56987650001' });
  assert.equal(later.status, 200, JSON.stringify(later.body));

  await go('respaldos');
  const panel = page.locator('section.panel', { has: page.getByRole('heading', { name: 'Restaurar' }) });
  const apply = panel.getByRole('button', { name: 'Restaurar este respaldo' });
  await panel.getByRole('button', { name: '🔍 Verificar' }).click();
  await panel.getByText('Elegí el archivo de respaldo').waitFor();
  await panel.getByLabel('Archivo de respaldo (.kavorinbak)').setInputFiles(archive);
  await panel.getByLabel('Contraseña del respaldo').fill('otra-clave');
  await panel.getByRole('button', { name: '🔍 Verificar' }).click();
  await panel
    .locator('.alert-error, .error-box, [role="alert"]')
    .filter({ hasText: /contraseña/i })
    .first()
    .waitFor();
  assert.equal(await apply.isVisible(), false);

  await panel.getByLabel('Contraseña del respaldo').fill('clave-del-respaldo');
  await panel.getByRole('button', { name: '🔍 Verificar' }).click();
  await panel.getByText(/✓ Respaldo válido de .*, hecho el \d\d\/\d\d\/\d{4}/).waitFor();
  await env.shot('respaldo-verificado');
  await apply.click();
  await dialog()
    .getByText('Se reemplazarán TODOS los datos actuales por los del respaldo del', { exact: false })
    .waitFor();
  const reloaded = page.waitForEvent('load');
  await dialog().getByRole('button', { name: 'Sí, restaurar' }).click();
  await panel.getByText(/✓ Restaurado \(respaldo del .*\)\. Recargando…/).waitFor();
  await reloaded;
  const names = (await env.api('GET', '/api/clients')).body.map((c) => c.name);
  assert.equal(names.includes('Después Del Respaldo'), false);
  assert.equal(names.includes('Antes Del Respaldo'), true);
  assert.deepEqual(env.pageErrors, []);
});

test('an automatic copy is restored from the list after saying what it replaces', async () => {
  const copy = await env.api('POST', '/api/admin/backup');
  assert.equal(copy.status, 200, JSON.stringify(copy.body));
  const later = await env.api('POST', '/api/clients', { name: 'Cargada Después', whatsapp: '+56987654321' });
  assert.equal(later.status, 200, JSON.stringify(later.body));
  await go('respaldos');
  await page.locator('tbody tr', { hasText: copy.body.file }).getByRole('button', { name: 'Restaurar' }).click();
  await dialog()
    .getByText('Se reemplazarán TODOS los datos actuales por los de la copia del', { exact: false })
    .waitFor();
  await dialog().getByText(copy.body.file, { exact: false }).waitFor();
  const reloaded = page.waitForEvent('load');
  await dialog().getByRole('button', { name: 'Sí, restaurar esta copia' }).click();
  await page.getByText(/restaurada\. Recargando…/).waitFor();
  await reloaded;
  const names = (await env.api('GET', '/api/clients')).body.map((c) => c.name);
  assert.equal(names.includes('Cargada Después'), false);
  assert.ok(names.length > 0);
  assert.deepEqual(env.pageErrors, []);
});
