// Clients: the list with search, create, edit and delete, and one client's
// page with their subscriptions and payments.

import { get, getWithTotal, post, put, del, qs, ApiError } from '../api.js';
import { h, clear, screenHeader, button, debounce, serviceBadge, statusPill, actionMenu, empty } from '../dom.js';
import { fmtDate, fmtStamp, money, daysLabel, plural, fmtStampDay, fmtInt } from '../format.js';
import { confirmAction, toast, deleteWithUndo, loadInto } from '../dialogs.js';
import { formDialog } from '../forms.js';
import { pagedTable } from '../tables.js';
import { dataTable } from '../lists.js';
import { phoneText, methodLabel } from '../words.js';
import { exportButtons } from '../export.js';
import { editSubscription, subscriptionActions, clientSource, clientItem } from './sub_actions.js';
import { clientHistory } from './activity.js';

const COUNTRIES = [
  ['CL', 'Chile (+56)'],
  ['AR', 'Argentina (+54)'],
  ['PE', 'Perú (+51)'],
  ['CO', 'Colombia (+57)'],
  ['MX', 'México (+52)'],
  ['UY', 'Uruguay (+598)'],
  ['PY', 'Paraguay (+595)'],
  ['BO', 'Bolivia (+591)'],
  ['EC', 'Ecuador (+593)'],
  ['VE', 'Venezuela (+58)'],
  ['BR', 'Brasil (+55)'],
  ['US', 'Estados Unidos (+1)'],
  ['ES', 'España (+34)'],
];

function countryOptions(current) {
  const opts = COUNTRIES.map(([value, label]) => ({ value, label }));
  if (current && !COUNTRIES.some(([c]) => c === current)) opts.push({ value: current, label: current });
  return opts;
}

export async function editClient(client) {
  const c = client || {};
  return formDialog({
    title: client ? `Editar a ${client.name}` : 'Nuevo cliente',
    fields: [
      { name: 'name', label: 'Nombre', required: true, full: true },
      {
        name: 'whatsapp',
        label: 'WhatsApp',
        placeholder: 'Ej: 912345678 o +56912345678',
        hint: 'A este número le llegan los mensajes.',
      },
      { name: 'phone_country', label: 'País del número', type: 'select', options: countryOptions(c.phone_country) },
      { name: 'phone', label: 'Teléfono' },
      { name: 'email', label: 'Email', type: 'email' },
      { name: 'telegram', label: 'Telegram' },
      { name: 'notes', label: 'Notas', type: 'textarea' },
    ],
    values: {
      name: c.name,
      whatsapp: c.whatsapp,
      phone_country: c.phone_country || 'CL',
      phone: c.phone,
      email: c.email,
      telegram: c.telegram,
      notes: c.notes,
    },
    submitText: client ? 'Guardar cambios' : 'Crear cliente',
    confirm: (v) => phoneDoubts(v, client),
    onSubmit: (v) => (client ? put(`/api/clients/${client.id}`, v) : post('/api/clients', v)),
  });
}

// A number already used by another client, or one that cannot receive
// WhatsApp, is worth a question (not a refusal). A server without the check says nothing.
async function phoneDoubts(v, client) {
  if (!String(v.whatsapp || '').trim()) return [];
  let r;
  try {
    const query = qs({ phone: v.whatsapp, country: v.phone_country, exclude_id: client ? client.id : undefined });
    r = await get(`/api/clients/check-phone${query}`);
  } catch (err) {
    if (err instanceof ApiError) return [];
    throw err;
  }
  const out = [];
  if (r.valid === false) out.push(`«${v.whatsapp}» no parece un número que pueda recibir WhatsApp.`);
  const others = (r.used_by || []).map((c) => c.name);
  if (others.length) {
    out.push(`Este número ya lo tiene ${others.slice(0, 3).join(', ')}${others.length > 3 ? ' y otros' : ''}.`);
  }
  return out;
}

// Asks before deleting a client with `active` active subscriptions.
function confirmClientDelete(name, active) {
  const cancelled = active ? ` y se cancelarán ${plural(active, 'suscripción activa', 'suscripciones activas')}` : '';
  return confirmAction({
    title: 'Eliminar cliente',
    message: `Se eliminará a ${name}${cancelled}. Sus pagos quedan guardados.`,
    confirmText: 'Eliminar cliente',
  });
}

// The list's columns; `edit(c)` and `remove(c, row)` are the row's buttons.
function clientColumns({ edit, remove }) {
  return [
    { label: 'Nombre', sort: 'name', render: (c) => h('a', { href: `#/clientes/${c.id}` }, c.name) },
    {
      label: 'WhatsApp',
      class: 'nowrap',
      render: (c) => phoneText(c.whatsapp) || h('span', { class: 'muted' }, '—'),
    },
    { label: 'Email', render: (c) => c.email || h('span', { class: 'muted' }, '—') },
    { label: 'Activas', class: 'num', render: (c) => `${c.active_subscriptions} de ${c.total_subscriptions}` },
    {
      label: 'Por vencer',
      class: 'num',
      render: (c) => (c.expiring_soon ? h('span', { class: 'soon' }, String(c.expiring_soon)) : '—'),
    },
    { label: 'Alta', sort: 'created_at', render: (c) => fmtStampDay(c.created_at) },
    {
      label: '',
      class: 'actions-cell',
      render: (c) =>
        h(
          'span',
          null,
          button('Editar', () => edit(c), 'btn-small'),
          ' ',
          button('Eliminar', (e) => remove(c, e.currentTarget.closest('tr')), 'btn-small btn-ghost-danger'),
        ),
    },
  ];
}

async function listScreen(root) {
  const search = h('input', {
    type: 'search',
    placeholder: 'Buscar por nombre, teléfono o email…',
    'aria-label': 'Buscar clientes',
  });
  const count = h('span', { class: 'muted' });
  const params = () => ({ q: search.value.trim() || undefined });
  const remove = async (c, row) => {
    if (!(await confirmClientDelete(c.name, c.active_subscriptions || 0))) return;
    deleteWithUndo({
      message: `${c.name} fue eliminado.`,
      hide: () => {
        row.hidden = true;
      },
      restore: () => {
        row.hidden = false;
      },
      run: async () => {
        await del(`/api/clients/${c.id}`);
        table.reload(true);
      },
    });
  };
  const edit = async (c) => {
    if (await editClient(c)) {
      toast('Cliente actualizado');
      table.reload(true);
    }
  };
  const table = dataTable({
    emptyText: 'No hay clientes con ese nombre, teléfono o email.',
    sort: 'name',
    fetchPage: async (page) => {
      const r = await clientSource(params(), page);
      count.textContent = plural(r.total, 'cliente', 'clientes');
      return r;
    },
    columns: clientColumns({ edit, remove }),
  });
  search.addEventListener(
    'input',
    debounce(() => table.reload(), 250),
  );
  const exports = exportButtons(() => ({
    name: 'clientes',
    sheet: 'Clientes',
    source: clientSource,
    params: params(),
    sort: table.sort(),
    columns: [
      ['Nombre', (c) => c.name],
      ['WhatsApp', (c) => phoneText(c.whatsapp)],
      ['Teléfono', (c) => c.phone],
      ['Email', (c) => c.email],
      ['Telegram', (c) => c.telegram],
      ['Suscripciones activas', (c) => c.active_subscriptions, 'count'],
      ['Alta', (c) => c.created_at, 'day'],
      ['Notas', (c) => c.notes],
    ],
  }));
  root.append(
    screenHeader(
      'Clientes',
      'Las personas a las que les vendés',
      exports,
      button(
        '+ Nuevo cliente',
        async () => {
          if (await editClient(null)) {
            toast('Cliente creado');
            table.reload(true);
          }
        },
        'btn-primary',
      ),
    ),
    h('div', { class: 'toolbar' }, search, count),
    h('section', { class: 'panel' }, table),
  );
  await table.reload();
}

// The most payments the server gives in one answer; the page shows the newest.
const PAYMENTS_SHOWN = 1000;

// A client's payments, newest first, in one request: { rows, total }.
async function loadPayments(clientId) {
  const r = await getWithTotal(`/api/payments${qs({ client_id: clientId, limit: PAYMENTS_SHOWN, sort: '-paid_at' })}`);
  return { rows: r.rows, total: r.total ?? r.rows.length };
}

// The client page's own delete: the page stays, dimmed and still, for the
// undo's seconds; once deleted it goes to the list, unless the user has gone
// elsewhere meanwhile (leaving sends the delete at once, see deleteWithUndo).
async function deleteFromPage(c, root, id) {
  const active = (c.subscriptions || []).filter((s) => s.status === 'active').length;
  if (!(await confirmClientDelete(c.name, active))) return;
  const screen = root.isConnected ? root : document.querySelector('main .screen');
  const banner = h('p', { class: 'alert alert-warn', role: 'status' }, `Eliminando a ${c.name}…`);
  deleteWithUndo({
    message: `${c.name} fue eliminado.`,
    hide: () => {
      screen.prepend(banner);
      screen.inert = true;
      screen.classList.add('pending-delete');
    },
    restore: () => {
      banner.remove();
      screen.inert = false;
      screen.classList.remove('pending-delete');
    },
    run: async () => {
      await del(`/api/clients/${c.id}`);
      if (location.hash === `#/clientes/${id}`) location.hash = '#/clientes';
    },
  });
}

// The client's subscriptions, the soonest to end first, and `setCounts(payments)`
// that tells each one's actions how many payments it has.
function drawSubscriptions(c, subs, reload) {
  const fulls = new Map();
  const items = subs
    .slice()
    .sort((a, b) => String(a.end_date).localeCompare(String(b.end_date)))
    .map((s) => {
      const full = { ...s, client_id: c.id, client_name: c.name, client_whatsapp: c.whatsapp };
      fulls.set(s.id, full);
      return h(
        'li',
        { dataset: { sub: s.id } },
        serviceBadge(s.service_icon, s.service_color, 28),
        h(
          'div',
          { class: 'grow' },
          h('strong', null, s.service_name),
          h(
            'span',
            { class: 'sub' },
            `${s.account_alias ? `${s.account_alias} · ` : ''}` +
              `${s.profile_name ? `perfil ${s.profile_name} · ` : ''}` +
              `${fmtDate(s.start_date)} → ${fmtDate(s.end_date)}` +
              `${s.days_left !== null ? ` (${daysLabel(s.days_left)})` : ''}`,
          ),
        ),
        statusPill(s.status),
        h('span', { class: 'num' }, money(s.price)),
        actionMenu('Acciones ▾', subscriptionActions(full, reload)),
      );
    });
  // The delete of a subscription says how many payments go with it.
  const setCounts = (payments) => {
    for (const full of fulls.values()) full.payment_count = 0;
    for (const p of payments) if (fulls.has(p.subscription_id)) fulls.get(p.subscription_id).payment_count++;
  };
  const node = items.length ? h('ul', { class: 'list' }, items) : empty('Todavía no tiene suscripciones.');
  return { node, setCounts };
}

function drawDetails(c) {
  return h(
    'dl',
    { class: 'kv' },
    h('dt', null, 'WhatsApp'),
    h('dd', null, c.whatsapp ? `${phoneText(c.whatsapp)} (${c.phone_country})` : '—'),
    h('dt', null, 'Teléfono'),
    h('dd', null, phoneText(c.phone) || '—'),
    h('dt', null, 'Email'),
    h('dd', null, c.email || '—'),
    h('dt', null, 'Telegram'),
    h('dd', null, c.telegram || '—'),
    h('dt', null, 'Alta'),
    h('dd', null, fmtStamp(c.created_at)),
    h('dt', null, 'Notas'),
    h('dd', null, c.notes || '—'),
  );
}

function drawPayments({ rows, total }) {
  if (!rows.length) return empty('Sin pagos registrados.');
  return [
    total > rows.length ? h('p', { class: 'muted' }, `Se muestran los ${fmtInt(rows.length)} más nuevos.`) : null,
    pagedTable({
      pageSize: 20,
      rows,
      columns: [
        { label: 'Fecha', render: (p) => fmtStamp(p.paid_at) },
        { label: 'Servicio', render: (p) => p.service_name },
        { label: 'Medio', render: (p) => methodLabel(p.method) },
        { label: 'Notas', class: 'wrap-text', render: (p) => p.notes || '' },
        { label: 'Monto', class: 'num', render: (p) => money(p.amount) },
      ],
    }),
  ];
}

async function detailScreen(root, id) {
  const c = await get(`/api/clients/${id}`);
  const subs = c.subscriptions || [];
  const reload = async () => {
    const fresh = h('div', { class: root.className });
    await detailScreen(fresh, id);
    root.replaceWith(fresh);
  };
  const subList = drawSubscriptions(c, subs, reload);
  const paymentsTitle = h('h2', null, 'Pagos');
  const paymentsBody = h('div');
  root.append(
    screenHeader(
      c.name,
      h('a', { href: '#/clientes' }, '← Volver a clientes'),
      button(
        '+ Nueva suscripción',
        async () => {
          if (await editSubscription(null, { client: clientItem(c) })) reload();
        },
        'btn-primary',
      ),
      button('Editar', async () => {
        if (await editClient(c)) {
          toast('Cliente actualizado');
          reload();
        }
      }),
      button('Eliminar', () => deleteFromPage(c, root, id), 'btn-ghost-danger'),
    ),
    h(
      'div',
      { class: 'grid-3' },
      h('section', { class: 'panel' }, h('h2', null, 'Datos'), drawDetails(c)),
      h(
        'section',
        { class: 'panel', style: 'grid-column: span 2' },
        h('h2', null, `Suscripciones (${subs.length})`),
        subList.node,
      ),
    ),
    h('section', { class: 'panel', style: 'margin-top:14px' }, paymentsTitle, paymentsBody),
    clientHistory(c),
  );
  await loadInto(
    paymentsBody,
    'los pagos',
    () => loadPayments(c.id),
    (payments) => {
      paymentsTitle.textContent = `Pagos (${fmtInt(payments.total)})`;
      subList.setCounts(payments.rows);
      return drawPayments(payments);
    },
  );
}

export default async function clients(root, ctx) {
  if (ctx.params[0]) return detailScreen(root, Number(ctx.params[0]));
  clear(root);
  return listScreen(root);
}
