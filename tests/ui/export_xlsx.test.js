'use strict';
// The Excel exports against the real server: the clients, subscriptions and
// payments lists and the monthly report of "Finanzas", each downloaded from
// its screen and read back (read-excel-file for the values, the sheet's XML
// for formats, the frozen header and the widths). The browser's clock stands
// at 22:30 in Santiago, when the UTC date is already the next day.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { unzipSync, strFromU8 } = require('fflate');
const { readSheet } = require('read-excel-file/node');
const { start } = require('./harness');

const NOW = new Date('2027-01-10T01:30:00Z'); // 9 January, 22:30 in Santiago
const TODAY = '2027-01-09';

const TEXT = 'General';
const COUNT = '#,##0';
const MONEY = '"$"#,##0';
const DATE = 'dd\\/mm\\/yyyy';
const STAMP = 'dd\\/mm\\/yyyy hh:mm';
const day = (y, m, d, hh = 0, mm = 0) => new Date(Date.UTC(y, m - 1, d, hh, mm));

let env;
let page;
let clientMade;

const go = async (hash) => {
  await page.goto(`${env.base}/#/${hash}`);
  await page.locator('main .screen').waitFor();
};

async function created(res) {
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

before(async () => {
  env = await start();
  page = env.page;
  await page.clock.setFixedTime(NOW);
  const services = (await env.api('GET', '/api/services')).body;
  const netflix = services.find((s) => s.name === 'Netflix');
  const formula = await created(
    await env.api('POST', '/api/clients', { name: '=1+1', whatsapp: '+56912345678', notes: 'Ñandú, acentos: áéíóú' }),
  );
  const sofia = await created(
    await env.api('POST', '/api/clients', {
      name: 'Sofía Muñoz Peñaloza de la Fuente y Ortúzar',
      whatsapp: '+56987654321',
    }),
  );
  clientMade = (await env.api('GET', `/api/clients/${formula.id}`)).body.created_at;
  const subs = [];
  for (const [client, price] of [
    [formula, 4990.5],
    [sofia, 12990],
  ]) {
    subs.push(
      await created(
        await env.api('POST', '/api/subscriptions', {
          client_id: client.id,
          service_id: netflix.id,
          start_date: '2026-12-01',
          end_date: '2026-12-31',
          price,
        }),
      ),
    );
  }
  // 02:30 UTC on the 15th is 23:30 on the 14th in Santiago.
  await created(
    await env.api('POST', '/api/payments', {
      subscription_id: subs[0].id,
      amount: 4990,
      method: 'transferencia',
      paid_at: '2026-12-15T02:30:00Z',
    }),
  );
  await created(
    await env.api('POST', '/api/payments', {
      subscription_id: subs[1].id,
      amount: 12990,
      method: 'efectivo',
      paid_at: '2026-12-20T15:00:00Z',
    }),
  );
});

after(async () => {
  if (env) await env.stop();
});

// A workbook's rows, the number format of a cell, and what its sheet says
// about the header and the columns.
async function workbook(buffer) {
  const files = unzipSync(new Uint8Array(buffer));
  const sheet = strFromU8(files['xl/worksheets/sheet1.xml']);
  const styles = strFromU8(files['xl/styles.xml']);
  const unescape = (s) => s.replace(/&quot;/g, '"').replace(/&amp;/g, '&');
  const codes = Object.fromEntries(
    [...styles.matchAll(/<numFmt numFmtId="(\d+)" formatCode="([^"]*)"/g)].map((m) => [m[1], unescape(m[2])]),
  );
  const cellXfs = styles.replace(/^[^]*<cellXfs[^>]*>/, '').replace(/<\/cellXfs>[^]*$/, '');
  const xfs = [...cellXfs.matchAll(/<xf\b([^>]*)>/g)].map((m) => (/numFmtId="(\d+)"/.exec(m[1]) || [, '0'])[1]);
  const cellXml = (ref) => (new RegExp(`<c r="${ref}"[^>]*?(?:/>|>[^]*?</c>)`).exec(sheet) || [''])[0];
  const format = (ref) => {
    const s = /\ss="(\d+)"/.exec(cellXml(ref));
    const id = s ? xfs[Number(s[1])] : '0';
    return codes[id] || (id === '0' ? TEXT : `builtin ${id}`);
  };
  const widths = [...sheet.matchAll(/<col [^>]*width="([\d.]+)"/g)].map((m) => Number(m[1]));
  return { rows: await readSheet(buffer), sheet, format, cellXml, widths };
}

const columnLetter = (i) => String.fromCharCode(65 + i);

async function downloadFrom(button) {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: button }).click(),
  ]);
  return download;
}

async function downloadedBook(button) {
  const download = await downloadFrom(button);
  return { name: download.suggestedFilename(), ...(await workbook(fs.readFileSync(await download.path()))) };
}

// The local day the client was added (the server's clock), as a date cell reads.
function madeDay() {
  const p = Object.fromEntries(
    new Intl.DateTimeFormat('en-GB', {
      timeZone: 'America/Santiago',
      day: 'numeric',
      month: 'numeric',
      year: 'numeric',
    })
      .formatToParts(new Date(`${clientMade}Z`))
      .map((x) => [x.type, Number(x.value)]),
  );
  return day(p.year, p.month, p.day);
}

const EXPORTS = [
  {
    screen: 'clientes',
    file: `clientes-${TODAY}.xlsx`,
    row: '=1+1',
    cells: () => ({
      Nombre: ['=1+1', TEXT],
      WhatsApp: ['+56 9 1234 5678', TEXT],
      'Suscripciones activas': [1, COUNT],
      Alta: [madeDay(), DATE],
      Notas: ['Ñandú, acentos: áéíóú', TEXT],
    }),
  },
  {
    screen: 'suscripciones',
    file: `suscripciones-${TODAY}.xlsx`,
    row: '=1+1',
    cells: () => ({
      Cliente: ['=1+1', TEXT],
      Servicio: ['Netflix', TEXT],
      Inicio: [day(2026, 12, 1), DATE],
      Vence: [day(2026, 12, 31), DATE],
      Precio: [4990.5, MONEY],
      Estado: ['Activa', TEXT],
    }),
  },
  {
    screen: 'pagos',
    file: `pagos-${TODAY}.xlsx`,
    row: '=1+1',
    cells: () => ({
      Fecha: [day(2026, 12, 14, 23, 30), STAMP],
      Cliente: ['=1+1', TEXT],
      Medio: ['Transferencia', TEXT],
      Monto: [4990, MONEY],
    }),
  },
  {
    screen: 'finanzas',
    button: /Descargar Excel/,
    choose: async () => {
      await page.getByLabel('Mes', { exact: true }).selectOption('12');
      await page.getByLabel('Año', { exact: true }).selectOption('2026');
    },
    file: 'kavorin-2026-12.xlsx',
    row: '=1+1',
    cells: () => ({
      Cliente: ['=1+1', TEXT],
      WhatsApp: ['+56 9 1234 5678', TEXT],
      Inicio: [day(2026, 12, 1), DATE],
      Vence: [day(2026, 12, 31), DATE],
      Estado: ['Activa', TEXT],
      Precio: [4990.5, MONEY],
      'Pagado en el mes': [4990, MONEY],
      'Medios de pago': ['Transferencia', TEXT],
    }),
  },
];

for (const c of EXPORTS) {
  test(`${c.screen}: the Excel file has date cells, amounts in pesos, a frozen header and texts as text`, async () => {
    await go(c.screen);
    if (c.choose) await c.choose();
    const book = await downloadedBook(c.button || /Exportar Excel/);
    assert.equal(book.name, c.file);
    const [header, ...rows] = book.rows;
    const index = rows.findIndex((r) => r.includes(c.row));
    assert.ok(index >= 0, JSON.stringify(book.rows));
    for (const [label, [value, format]] of Object.entries(c.cells())) {
      const col = header.indexOf(label);
      assert.ok(col >= 0, `${label} in ${JSON.stringify(header)}`);
      const ref = `${columnLetter(col)}${index + 2}`;
      assert.deepEqual(rows[index][col], value, `${label} (${ref})`);
      assert.equal(book.format(ref), format, `${label} (${ref}): ${book.cellXml(ref)}`);
    }
    // The header stays in view; no cell is a formula; every column is sized.
    assert.match(book.sheet, /<pane [^>]*ySplit="1"[^>]*state="frozen"/);
    assert.doesNotMatch(book.sheet, /<f[ >]/);
    assert.equal(book.widths.length, header.length);
    assert.ok(
      book.widths.every((w) => w >= 8 && w <= 50),
      JSON.stringify(book.widths),
    );
    // The names' column is as wide as the longest name.
    const names = rows[index].indexOf(c.row);
    const longest = Math.max(...book.rows.map((r) => String(r[names] ?? '').length));
    assert.ok(book.widths[names] >= longest, JSON.stringify({ longest, widths: book.widths }));
    assert.deepEqual(env.pageErrors, []);
  });
}

test("amounts take the format of the shop's currency", async () => {
  await go('pagos');
  for (const [currency, format, shown] of [
    ['CLP', MONEY, '$4.990'],
    ['USD', '"US$"#,##0.00', 'US$4.990,00'],
  ]) {
    const bytes = await page.evaluate(async (code) => {
      const ui = await import('/static/format.js');
      const { xlsxBlob } = await import('/static/xlsx.js');
      ui.setCurrency(code);
      try {
        const blob = await xlsxBlob([['Monto', (r) => r, 'money']], [4990], 'Prueba');
        return [ui.money(4990), Array.from(new Uint8Array(await blob.arrayBuffer()))];
      } finally {
        ui.setCurrency('CLP');
      }
    }, currency);
    const book = await workbook(Buffer.from(bytes[1]));
    assert.equal(bytes[0], shown);
    assert.deepEqual(book.rows, [['Monto'], [4990]]);
    assert.equal(book.format('A2'), format, currency);
  }
});

test("both formats are named after the shop's day, not the UTC one", async () => {
  await go('clientes');
  for (const [button, file] of [
    [/Exportar CSV/, `clientes-${TODAY}.csv`],
    [/Exportar Excel/, `clientes-${TODAY}.xlsx`],
  ]) {
    const download = await downloadFrom(button);
    assert.equal(download.suggestedFilename(), file);
  }
});

test('a big list is read 500 rows at a time, its count shown on the button', async () => {
  for (let i = 0; i < 600; i += 30) {
    await Promise.all(
      Array.from({ length: 30 }, (_, j) =>
        env
          .api('POST', '/api/clients', {
            name: `Cliente ${String(i + j).padStart(3, '0')}`,
            whatsapp: `+5697${String(1000000 + i + j)}`,
          })
          .then(created),
      ),
    );
  }
  const total = (await env.api('GET', '/api/clients')).body.length;
  await go('clientes');
  const pages = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/clients' && u.searchParams.get('limit') === '500')
      pages.push(u.searchParams.get('offset'));
  });
  const button = page.getByRole('button', { name: /Exportar Excel/ });
  await button.evaluate((b) => {
    window.exportTexts = [];
    new MutationObserver(() => window.exportTexts.push(b.textContent)).observe(b, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  const book = await downloadedBook(/Exportar Excel/);
  assert.equal(book.rows.length, total + 1);
  assert.deepEqual(pages, ['0', '500']);
  const texts = await page.evaluate(() => window.exportTexts);
  assert.ok(texts.includes(`Exportando… 500 de ${total}`), JSON.stringify(texts));
});

test('the export buttons fit on their screens, wide and narrow', async () => {
  const screens = [
    ['clientes', /Exportar Excel/],
    ['suscripciones', /Exportar Excel/],
    ['pagos', /Exportar Excel/],
    ['finanzas', /Descargar Excel/],
  ];
  // The notices of the downloads above would cover the screens.
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  for (const [width, height] of [
    [1280, 820],
    [960, 620],
  ]) {
    await page.setViewportSize({ width, height });
    for (const [screen, name] of screens) {
      await go(screen);
      const excel = page.getByRole('button', { name });
      await excel.scrollIntoViewIfNeeded();
      await env.shot(`export-${screen}-${width}`);
      const box = await excel.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${screen} at ${width}: ${JSON.stringify(box)}`);
      assert.equal(
        await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
        true,
        `${screen} at ${width}`,
      );
    }
  }
  await page.setViewportSize({ width: 1280, height: 820 });
});
