'use strict';
// The calendar beside typed date fields: days chosen with a click or the
// keyboard are written as DD/MM/AAAA with the events typing fires, whole
// days across America/Santiago's midnight clock changes, a date and time
// keeps its time, Escape and an outside click close it, and a renewal
// picked on it reaches the server as the ISO date shown. The browser runs
// in America/Santiago with its clock held still.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./harness');

let env;
let page;
let sub;
const dialog = () => page.locator('dialog[open]').last();
const calendar = () => page.getByRole('dialog', { name: /^Calendario/ });
// The calendar button beside the field named `field`.
const calButton = (scope, field) =>
  scope
    .locator('.date-field', { has: page.getByRole('textbox', { name: field, exact: true }) })
    .getByRole('button', { name: 'Abrir el calendario' });
const NOON = '2026-09-15T12:00:00-03:00';
const go = async (hash) => {
  // A dialog a failed case left open would hold the next test's clicks.
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close())).catch(() => {});
  await page.goto(`${env.base}/#/${hash}`);
  await page.locator('main .screen').waitFor();
};

before(async () => {
  env = await start();
  page = env.page;
  await page.clock.setFixedTime(new Date(NOON));
  const services = (await env.api('GET', '/api/services')).body;
  const netflix = services.find((s) => s.name === 'Netflix');
  const ana = await env.api('POST', '/api/clients', { name: 'Ana Pérez', whatsapp: '955765415' });
  const s = await env.api('POST', '/api/subscriptions', {
    client_id: ana.body.id,
    service_id: netflix.id,
    start_date: '2026-09-01',
    end_date: '2026-10-01',
    price: 5000,
  });
  assert.equal(s.status, 200, JSON.stringify(s.body));
  sub = s.body.id;
});

after(async () => {
  if (env) await env.stop();
});

// A form of the shop's builder in a dialog, with a date and a date-and-time
// field; every input and change event of the date field is recorded.
async function openForm() {
  await page.evaluate(async () => {
    const { formDialog } = await import('/static/forms.js');
    window.calEvents = [];
    const seen = (input) => window.calEvents.push(input.value);
    window.calSaved = formDialog({
      title: 'Prueba de fechas',
      fields: [
        { name: 'end', label: 'Vence', type: 'date', onInput: seen, onChange: seen },
        { name: 'paid', label: 'Pagado', type: 'datetime' },
      ],
      onSubmit: (v) => v,
    });
  });
  await dialog().waitFor();
}

const CASES = [
  {
    name: 'a click on a day of the current month',
    typed: '',
    month: 'septiembre de 2026',
    today: 'martes 15 de septiembre de 2026',
    act: () => calendar().getByRole('gridcell', { name: 'martes 22 de septiembre de 2026' }).click(),
    text: '22/09/2026',
  },
  {
    name: 'the arrows cross the end of the month',
    typed: '30/09/2026',
    keys: ['ArrowRight', 'ArrowRight'],
    month: 'octubre de 2026',
    text: '02/10/2026',
  },
  {
    name: 'a week down onto the September clock jump',
    typed: '30/08/2026',
    keys: ['ArrowDown'],
    month: 'septiembre de 2026',
    text: '06/09/2026',
  },
  { name: 'the day after the September clock jump', typed: '06/09/2026', keys: ['ArrowRight'], text: '07/09/2026' },
  { name: 'the day after the 25-hour day of April', typed: '03/04/2027', keys: ['ArrowRight'], text: '04/04/2027' },
  {
    name: 'back over the April clock change',
    typed: '05/04/2027',
    keys: ['ArrowLeft', 'ArrowLeft'],
    text: '03/04/2027',
  },
  {
    name: 'PageDown keeps the day inside a shorter month',
    typed: '31/01/2027',
    keys: ['PageDown'],
    month: 'febrero de 2027',
    text: '28/02/2027',
  },
  {
    name: 'PageUp goes back a month, Shift+PageDown on a year',
    typed: '15/01/2027',
    keys: ['PageUp', 'Shift+PageDown'],
    month: 'diciembre de 2027',
    text: '15/12/2027',
  },
  {
    name: 'Home and End go to Monday and Sunday',
    typed: '16/09/2026',
    keys: ['End', 'ArrowRight', 'ArrowRight', 'Home'],
    text: '21/09/2026',
  },
  {
    name: 'the year list jumps to an end date a year ahead',
    typed: '31/03/2027',
    act: async () => {
      await calendar().getByRole('combobox', { name: 'Año' }).selectOption('2028');
      await calendar().getByRole('gridcell', { name: 'viernes 31 de marzo de 2028' }).click();
    },
    text: '31/03/2028',
  },
  {
    name: 'the month buttons and list',
    typed: '',
    act: async () => {
      await calendar().getByRole('button', { name: 'Mes siguiente' }).click();
      await calendar().getByRole('combobox', { name: 'Mes' }).selectOption({ label: 'diciembre' });
      await calendar().getByRole('button', { name: 'Mes anterior' }).click();
      await calendar()
        .getByRole('gridcell', { name: /^\S+ 1 de noviembre de 2026$/ })
        .click();
    },
    text: '01/11/2026',
  },
  {
    name: '«Hoy» is the local day late at night, when UTC is on the next',
    now: '2026-09-06T23:30:00-03:00',
    typed: '20/09/2026',
    today: 'domingo 6 de septiembre de 2026',
    act: () => calendar().getByRole('button', { name: 'Hoy' }).click(),
    text: '06/09/2026',
  },
  {
    name: 'a date and time keeps its time',
    field: 'Pagado',
    typed: '05/09/2026 14:30',
    keys: ['ArrowRight'],
    text: '06/09/2026 14:30',
  },
  {
    name: 'an empty date and time takes the time of now',
    field: 'Pagado',
    now: '2026-09-06T08:15:00-03:00',
    typed: '',
    act: () => calendar().getByRole('button', { name: 'Hoy' }).click(),
    text: '06/09/2026 08:15',
  },
];

test('a day chosen on the calendar is written as typed, with its events', async () => {
  await go('inicio');
  for (const c of CASES) {
    await page.clock.setFixedTime(new Date(c.now || NOON));
    await openForm();
    const field = c.field || 'Vence';
    const input = dialog().getByLabel(field, { exact: true });
    await input.fill(c.typed);
    await calButton(dialog(), field).click();
    await calendar().waitFor();
    // (Leaving the field typed in fired its own change.)
    await page.evaluate(() => {
      window.calEvents = [];
    });
    if (c.today) {
      const marked = calendar().locator('td[aria-current="date"]');
      assert.equal(await marked.getAttribute('aria-label'), c.today, c.name);
    }
    if (c.act) await c.act();
    else {
      for (const k of c.keys) await page.keyboard.press(k);
      if (c.month) assert.equal(await calendar().getByRole('grid').getAttribute('aria-label'), c.month, c.name);
      await page.keyboard.press('Enter');
    }
    await calendar().waitFor({ state: 'detached' });
    assert.equal(await input.inputValue(), c.text, c.name);
    assert.equal(
      await input.evaluate((el) => el === document.activeElement),
      true,
      `${c.name}: focus back on the field`,
    );
    if (field === 'Vence')
      assert.deepEqual(await page.evaluate(() => window.calEvents), [c.text, c.text], `${c.name}: input and change`);
    assert.equal(await dialog().getByText('Prueba de fechas').count(), 1, `${c.name}: the form's dialog stays open`);
    await dialog().getByRole('button', { name: 'Cerrar', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
  }
  assert.deepEqual(env.pageErrors, []);
});

test('months across the clock changes hold each day once, Monday first', async () => {
  await go('inicio');
  const months = [
    {
      typed: '01/09/2026',
      first: 'lunes 31 de agosto de 2026',
      days: 30,
      day: 'domingo 6 de septiembre de 2026',
      column: 6,
    },
    { typed: '01/04/2027', first: 'lunes 29 de marzo de 2027', days: 30, day: 'domingo 4 de abril de 2027', column: 6 },
    {
      typed: '01/02/2027',
      first: 'lunes 1 de febrero de 2027',
      days: 28,
      day: 'domingo 28 de febrero de 2027',
      column: 6,
    },
  ];
  for (const m of months) {
    await openForm();
    await dialog().getByLabel('Vence', { exact: true }).fill(m.typed);
    await calButton(dialog(), 'Vence').click();
    const grid = calendar().getByRole('grid');
    const heads = await grid.locator('th').allTextContents();
    assert.deepEqual(heads, ['lu', 'ma', 'mi', 'ju', 'vi', 'sá', 'do']);
    const cells = await grid.locator('td').evaluateAll((tds) =>
      tds.map((td) => ({
        label: td.getAttribute('aria-label'),
        text: td.textContent,
        other: td.classList.contains('cal-other'),
        column: td.cellIndex,
      })),
    );
    assert.equal(cells.length, 42);
    assert.equal(cells[0].label, m.first);
    const inMonth = cells.filter((c) => !c.other).map((c) => Number(c.text));
    assert.deepEqual(
      inMonth,
      Array.from({ length: m.days }, (_, i) => i + 1),
      m.typed,
    );
    assert.equal(cells.find((c) => c.label === m.day).column, m.column, m.day);
    assert.equal(
      await grid.locator('td[aria-selected="true"]').getAttribute('aria-label'),
      cells.find((c) => !c.other).label,
    );
    await page.keyboard.press('Escape');
    await dialog().getByRole('button', { name: 'Cerrar', exact: true }).click();
  }
});

test('Escape and an outside click close it without touching the field; the keyboard reaches it', async () => {
  await go('inicio');
  await openForm();
  const input = dialog().getByLabel('Vence', { exact: true });
  await input.fill('05/09/2026');
  // From the field: Tab to its button, Enter opens with the day focused.
  await input.press('Tab');
  await page.keyboard.press('Enter');
  await calendar().waitFor();
  await page.evaluate(() => {
    window.calEvents = [];
  });
  assert.equal(
    await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
    'sábado 5 de septiembre de 2026',
  );
  assert.equal(await calButton(dialog(), 'Vence').getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Escape');
  await calendar().waitFor({ state: 'detached' });
  assert.equal(await input.inputValue(), '05/09/2026');
  assert.equal(await input.evaluate((el) => el === document.activeElement), true);
  assert.equal(await dialog().getByText('Prueba de fechas').count(), 1, 'Escape closed only the calendar');
  // Alt+↓ from the field opens it too; a click on the form closes it.
  await input.press('Alt+ArrowDown');
  await calendar().waitFor();
  await dialog().getByRole('heading', { name: 'Prueba de fechas' }).click();
  await calendar().waitFor({ state: 'detached' });
  assert.equal(await input.inputValue(), '05/09/2026');
  // Tabbing back past its first button leaves it.
  await input.press('Alt+ArrowDown');
  await calendar().getByRole('button', { name: 'Mes anterior' }).focus();
  await page.keyboard.press('Shift+Tab');
  await calendar().waitFor({ state: 'detached' });
  assert.deepEqual(await page.evaluate(() => window.calEvents), []);
  await dialog().getByRole('button', { name: 'Cerrar', exact: true }).click();
});

test('a renewal picked on the calendar a year ahead saves that ISO date', async () => {
  await go('suscripciones');
  const row = page.locator('tbody tr', { hasText: 'Ana Pérez' });
  await row.getByRole('button', { name: /Acciones/ }).click();
  await row.getByRole('menuitem', { name: /Renovar/ }).click();
  const d = dialog();
  await calButton(d, 'Nueva fecha de vencimiento').click();
  await calendar().getByRole('combobox', { name: 'Año' }).selectOption('2027');
  await calendar().getByRole('combobox', { name: 'Mes' }).selectOption({ label: 'septiembre' });
  await calendar().getByRole('gridcell', { name: 'lunes 6 de septiembre de 2027' }).click();
  assert.equal(await d.getByLabel('Nueva fecha de vencimiento').inputValue(), '06/09/2027');
  await d.getByRole('button', { name: 'Renovar' }).click();
  await d.waitFor({ state: 'detached' });
  const subs = (await env.api('GET', '/api/subscriptions')).body;
  assert.equal(subs.find((s) => s.id === sub).end_date, '2027-09-06');
});

test('every typed date of the screens has its calendar, and a day chosen reloads the screen', async () => {
  await page.clock.setFixedTime(new Date(NOON));
  for (const screen of ['pagos', 'mensajes', 'finanzas']) {
    await go(screen);
    const dates = page.locator('main input[placeholder^="DD/MM/AAAA"]');
    const n = await dates.count();
    assert.ok(n >= 2, screen);
    for (let i = 0; i < n; i++) {
      const next = await dates.nth(i).evaluate((el) => el.nextElementSibling && el.nextElementSibling.className);
      assert.equal(next, 'date-btn', `${screen} #${i}`);
    }
  }
  // Finance reloads its summary when "Desde" changes.
  await calButton(page, 'Desde').click();
  await calendar().getByRole('gridcell', { name: 'jueves 10 de septiembre de 2026' }).click();
  await page.getByText('Del 10/09/2026 al 30/09/2026').waitFor();
});

test('inside a dialog the calendar is whole at 1280×820 and 960×620', async () => {
  for (const [w, ht] of [
    [1280, 820],
    [960, 620],
  ]) {
    await page.setViewportSize({ width: w, height: ht });
    await go('suscripciones');
    await page.getByRole('button', { name: /Nueva suscripción/ }).click();
    const d = dialog();
    await calButton(d, 'Vence').click();
    const cal = calendar();
    await cal.waitFor();
    const box = await cal.boundingBox();
    assert.ok(
      box.x >= 0 && box.y >= 0 && box.x + box.width <= w && box.y + box.height <= ht,
      `${w}×${ht}: ${JSON.stringify(box)}`,
    );
    // Not under nor clipped by anything: its corners are its own.
    const whole = await cal.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const pts = [
        [r.left + 3, r.top + 3],
        [r.right - 3, r.top + 3],
        [r.left + 3, r.bottom - 3],
        [r.right - 3, r.bottom - 3],
      ];
      return pts.every(([x, y]) => el.contains(document.elementFromPoint(x, y)));
    });
    assert.ok(whole, `${w}×${ht}: the calendar is on top and whole`);
    const sideways = await d.evaluate((el) => el.scrollWidth - el.clientWidth);
    assert.equal(sideways, 0, `${w}×${ht}: the dialog does not scroll sideways`);
    await env.shot(`calendario-${w}x${ht}`);
    await page.keyboard.press('Escape');
    await cal.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
  }
  await page.setViewportSize({ width: 1280, height: 820 });
  assert.deepEqual(env.pageErrors, []);
});
