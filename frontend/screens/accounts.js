// "Mis Cuentas": the real accounts held with each service — seats used of
// the maximum, credentials shown on demand and copied with one click, access
// model, cost and cycle, renewal date, the invite-link pool and the
// credential update that messages every active client.

import { get, post, put, del } from '../api.js';
import { waMarkup } from '../words.js';
import { h, screenHeader, button, serviceBadge, statusPill, empty } from '../dom.js';
import { money, fmtDate, fmtStamp, daysLabel, plural, getCurrency } from '../format.js';
import { confirmAction, openDialog, toast, toastError, copyText, busy, deleteWithUndo, loadInto } from '../dialogs.js';
import { formDialog } from '../forms.js';

const MODELS = [
  { value: 'perfiles', label: 'Perfiles (cada cliente usa su perfil)' },
  { value: 'credenciales', label: 'Credenciales (se entrega el login)' },
  { value: 'enlace', label: 'Enlace (plan familiar por invitación)' },
];
const CYCLES = [
  { value: 'monthly', label: 'Mensual' },
  { value: 'quarterly', label: 'Trimestral' },
  { value: 'semiannual', label: 'Semestral' },
  { value: 'annual', label: 'Anual' },
];
const MODEL_NAMES = { perfiles: 'Perfiles', credenciales: 'Credenciales', enlace: 'Enlace de invitación' };
const CYCLE_NAMES = Object.fromEntries(CYCLES.map((c) => [c.value, c.label.toLowerCase()]));

async function editAccount(acc, services) {
  const a = acc || {};
  if (!services.length) {
    toast('Primero creá un servicio en 📺 Servicios.', 'error');
    return null;
  }
  return formDialog({
    title: acc ? `Editar ${acc.alias}` : 'Nueva cuenta',
    fields: [
      {
        name: 'service_id',
        label: 'Servicio',
        type: 'select',
        required: true,
        options: services.map((s) => ({ value: s.id, label: s.name })),
      },
      { name: 'alias', label: 'Nombre de la cuenta', required: true, placeholder: 'Ej: Netflix 1' },
      { type: 'section', label: 'Acceso' },
      { name: 'account_email', label: 'Email / usuario', autocomplete: 'off' },
      { name: 'account_password', label: 'Contraseña', autocomplete: 'new-password' },
      { name: 'access_url', label: 'URL de acceso (panel)' },
      { name: 'access_token', label: 'Token de acceso (panel)' },
      { name: 'model', label: 'Cómo se entrega', type: 'select', options: MODELS },
      { name: 'max_slots', label: 'Lugares (máximo)', type: 'number', min: 1, max: 99, step: 1 },
      { type: 'section', label: 'Costo' },
      { name: 'monthly_cost', label: `Lo que pagás por ciclo (${getCurrency()})`, type: 'money' },
      { name: 'cost_cycle', label: 'Ciclo', type: 'select', options: CYCLES },
      { name: 'renewal_date', label: 'Próxima renovación', type: 'date' },
      { name: 'notes', label: 'Notas', type: 'textarea', rows: 2 },
    ],
    values: {
      service_id: a.service_id || services[0].id,
      alias: a.alias,
      account_email: a.account_email,
      account_password: a.account_password,
      access_url: a.access_url,
      access_token: a.access_token,
      model: a.model || 'perfiles',
      max_slots: a.max_slots ?? 4,
      monthly_cost: a.cost_raw ?? 0,
      cost_cycle: a.cost_cycle || 'monthly',
      renewal_date: a.renewal_date || '',
      notes: a.notes,
    },
    submitText: acc ? 'Guardar cambios' : 'Crear cuenta',
    onSubmit: (v) => {
      const body = {
        ...v,
        service_id: Number(v.service_id),
        max_slots: v.max_slots ?? 4,
        monthly_cost: v.monthly_cost ?? 0,
        renewal_date: v.renewal_date || null,
      };
      return acc ? put(`/api/accounts/${acc.id}`, body) : post('/api/accounts', body);
    },
  });
}

function secretRow(label, value, { hidden = false } = {}) {
  if (!value) return [h('dt', null, label), h('dd', { class: 'muted' }, '—')];
  const code = h('code', null, hidden ? '••••••••' : value);
  let shown = !hidden;
  const toggle = hidden
    ? h(
        'button',
        {
          type: 'button',
          class: 'link-btn',
          onclick: (e) => {
            shown = !shown;
            code.textContent = shown ? value : '••••••••';
            e.currentTarget.textContent = shown ? 'Ocultar' : 'Mostrar';
          },
        },
        'Mostrar',
      )
    : null;
  return [
    h('dt', null, label),
    h(
      'dd',
      { class: 'secret' },
      code,
      toggle,
      h(
        'button',
        {
          type: 'button',
          class: 'link-btn',
          'aria-label': `Copiar ${label.toLowerCase()}`,
          onclick: () => copyText(value, `${label} copiado`),
        },
        'Copiar',
      ),
    ),
  ];
}

// A pasted block of invite links split into what will be added and what is
// skipped: only http and https links, each once, none already in the pool.
export function splitLinks(text, pool = []) {
  const have = new Set(pool.map((l) => l.trim()));
  const add = [];
  const skipped = [];
  for (const piece of String(text || '')
    .split(/\s+/)
    .filter(Boolean)) {
    let url = null;
    try {
      url = new URL(piece);
    } catch {
      url = null;
    }
    if (!url || !/^https?:$/.test(url.protocol) || !url.hostname) {
      skipped.push({ text: piece, reason: 'no es un enlace' });
    } else if (have.has(piece)) {
      skipped.push({ text: piece, reason: 'repetido' });
    } else {
      have.add(piece);
      add.push(piece);
    }
  }
  return { add, skipped };
}

function skippedText(skipped) {
  const shown = skipped
    .slice(0, 6)
    .map((s) => `«${s.text.length > 40 ? `${s.text.slice(0, 40)}…` : s.text}» (${s.reason})`);
  return `${shown.join(', ')}${skipped.length > 6 ? ` y ${skipped.length - 6} más` : ''}`;
}

// The invite-link pool of an account: list, paste many, delete, resend.
async function invitePool(acc, reload) {
  const list = h('div');
  const err = h('div', { class: 'alert alert-error', role: 'alert', hidden: true });
  const area = h('textarea', {
    rows: 4,
    placeholder: 'Pegá uno o varios enlaces, uno por línea',
    'aria-label': 'Enlaces nuevos',
    style: 'width:100%',
  });
  const counts = h('p', { class: 'muted' });
  const preview = h('div', { class: 'paste-preview', 'aria-live': 'polite' });
  let pool = [];
  const fail = (e) => {
    err.hidden = false;
    err.textContent = e.detail || String(e);
  };
  async function load() {
    const links = await get(`/api/accounts/${acc.id}/invite-links`);
    pool = links.map((l) => l.link);
    showPreview();
    const avail = links.filter((l) => l.status === 'available').length;
    counts.textContent = `${plural(avail, 'disponible', 'disponibles')} · ${plural(links.length - avail, 'usado', 'usados')}`;
    list.replaceChildren(
      links.length
        ? h(
            'ul',
            { class: 'list', style: 'max-height:260px;overflow-y:auto' },
            links.map((l) =>
              h(
                'li',
                null,
                h(
                  'div',
                  { class: 'grow' },
                  h('code', { style: 'overflow-wrap:anywhere' }, l.link),
                  l.used_at ? h('span', { class: 'sub' }, `usado el ${fmtStamp(l.used_at)}`) : null,
                ),
                statusPill(l.status),
                h(
                  'button',
                  { type: 'button', class: 'btn btn-small', onclick: () => copyText(l.link, 'Enlace copiado') },
                  'Copiar',
                ),
                l.status === 'available'
                  ? h(
                      'button',
                      {
                        type: 'button',
                        class: 'btn btn-small btn-ghost-danger',
                        onclick: async (e) => {
                          const li = e.currentTarget.closest('li');
                          const ask = {
                            title: 'Eliminar enlace',
                            message: 'Se eliminará este enlace disponible del grupo.',
                            confirmText: 'Eliminar',
                          };
                          if (!(await confirmAction(ask))) return;
                          deleteWithUndo({
                            message: 'Enlace eliminado.',
                            hide: () => {
                              li.hidden = true;
                            },
                            restore: () => {
                              li.hidden = false;
                            },
                            run: async () => {
                              await del(`/api/accounts/${acc.id}/invite-links/${l.id}`);
                              await load();
                              reload();
                            },
                          });
                        },
                      },
                      'Eliminar',
                    )
                  : null,
              ),
            ),
          )
        : empty('Todavía no cargaste enlaces para esta cuenta.'),
    );
  }
  const add = h('button', { type: 'button', class: 'btn btn-primary' }, 'Agregar enlaces');
  // Says before adding what will be added and what is left out, and why.
  function showPreview() {
    const { add: links, skipped } = splitLinks(area.value, pool);
    add.textContent = links.length ? `Agregar ${plural(links.length, 'enlace', 'enlaces')}` : 'Agregar enlaces';
    preview.replaceChildren(
      area.value.trim()
        ? h(
            'p',
            { class: links.length ? 'muted' : 'late' },
            links.length
              ? `Se agregarán ${plural(links.length, 'enlace', 'enlaces')}.`
              : 'No hay ningún enlace nuevo para agregar.',
          )
        : '',
      skipped.length ? h('p', { class: 'soon' }, `Se dejan afuera: ${skippedText(skipped)}.`) : '',
    );
  }
  area.addEventListener('input', showPreview);
  add.addEventListener('click', () =>
    busy(
      add,
      async () => {
        err.hidden = true;
        const { add: links, skipped } = splitLinks(area.value, pool);
        if (!links.length) {
          return fail({
            detail: skipped.length ? `Ninguno se agrega: ${skippedText(skipped)}.` : 'Pegá al menos un enlace.',
          });
        }
        try {
          const r = await post(`/api/accounts/${acc.id}/invite-links`, { links });
          const left = [...skipped, ...(r.skipped || [])];
          const note = left.length
            ? ` Se dejaron afuera ${plural(left.length, 'texto', 'textos')}: ${skippedText(left)}.`
            : '';
          toast(`${plural(r.added, 'enlace agregado', 'enlaces agregados')} ✓${note}`, 'ok', left.length ? 9000 : 4500);
          area.value = '';
          await load();
          reload();
        } catch (e) {
          fail(e);
        }
      },
      'Agregando…',
    ),
  );
  const resend = h('button', { type: 'button', class: 'btn' }, '📨 Enviar enlaces a los clientes activos');
  resend.addEventListener('click', async () => {
    const n = acc.used_slots;
    const ask = {
      title: 'Enviar enlaces',
      message:
        `Se enviará un enlace a ${plural(n, 'cliente activo', 'clientes activos')} de ${acc.alias}. ` +
        'Quien ya tiene uno recibe el mismo; los demás toman uno disponible.',
      confirmText: 'Enviar',
      danger: false,
    };
    if (!(await confirmAction(ask))) return;
    await busy(
      resend,
      async () => {
        try {
          const r = await post(`/api/accounts/${acc.id}/resend-invites`);
          toast(`${plural(r.sent, 'mensaje quedó', 'mensajes quedaron')} en la cola ✓`);
          await load();
        } catch (e) {
          fail(e);
        }
      },
      'Enviando…',
    );
  });
  await load();
  openDialog(
    `Enlaces de invitación · ${acc.alias}`,
    err,
    counts,
    list,
    h('h3', { style: 'margin-top:14px' }, 'Agregar enlaces'),
    area,
    preview,
    h('div', { class: 'form-actions' }, acc.model === 'enlace' ? resend : null, add),
  );
}

async function updateCredentials(acc) {
  const names = (acc.active_clients || []).map((c) => c.client_name);
  const preview = names.length
    ? 'Se enviará un mensaje con la nueva contraseña a ' +
      `${plural(names.length, 'cliente activo', 'clientes activos')}: ${names.join(', ')}.`
    : 'Esta cuenta no tiene clientes activos: se guarda la contraseña y no se envía ningún mensaje.';
  // The message each client gets, shown as it will read (for the first of them).
  const first = (acc.active_clients || [])[0];
  const sample = h('div', { class: 'msg-preview' });
  const drawSample = (password, email) => {
    if (!first) return sample.replaceChildren();
    const lines = [
      `Hola ${first.client_name} 👋,`,
      '',
      `Las credenciales de tu cuenta *${acc.service_name || ''}* (${acc.alias}) han sido actualizadas.`,
      '',
      email || acc.account_email ? `📧 Usuario/Email: *${email || acc.account_email}*` : null,
      `🔑 Nueva contraseña: *${password || '…'}*`,
      first.profile_name ? `👤 Tu perfil: *${first.profile_name}*` : null,
      first.profile_pin ? `🔢 PIN de tu perfil: *${first.profile_pin}*` : null,
      '',
      'Por favor actualiza tu contraseña en la app/web y vuelve a iniciar sesión.',
      '¡Gracias por confiar en nosotros! 🙏',
    ].filter((l) => l !== null);
    sample.replaceChildren(
      h('h3', null, `Mensaje que recibe ${first.client_name}`),
      h('pre', { class: 'msg-text' }, waMarkup(lines.join('\n'))),
    );
  };
  drawSample('', '');
  const pending = formDialog({
    title: `Cambiar contraseña de ${acc.alias}`,
    intro: preview,
    fields: [
      { name: 'new_password', label: 'Nueva contraseña', required: true, autocomplete: 'new-password' },
      { name: 'new_email', label: 'Nuevo email (opcional)', hint: 'Dejalo vacío para mantener el actual.' },
    ],
    values: { new_email: '' },
    extra: sample,
    submitText: names.length ? `Guardar y avisar a ${names.length}` : 'Guardar',
    onSubmit: (v) => post(`/api/accounts/${acc.id}/update-credentials`, v),
  });
  const dlg = document.querySelector('dialog[open]');
  if (dlg) {
    dlg.addEventListener('input', () =>
      drawSample(
        dlg.querySelector('[name=new_password]').value.trim(),
        dlg.querySelector('[name=new_email]').value.trim(),
      ),
    );
  }
  const res = await pending;
  // The server's message says "Se generaron 1 mensajes"; the count is worded here.
  if (res) toast(credentialsNotice(res.notifications_created));
  return Boolean(res);
}

function accountCard(a, services, reload, focused) {
  const full = a.used_slots >= a.max_slots;
  const renewal = a.renewal_date
    ? h(
        'span',
        { class: a.days_until_renewal < 0 ? 'late' : a.days_until_renewal <= 7 ? 'soon' : '' },
        `${fmtDate(a.renewal_date)} (${daysLabel(a.days_until_renewal)})`,
      )
    : h('span', { class: 'muted' }, 'sin fecha');
  const clientsList = (a.active_clients || []).length
    ? h(
        'details',
        { class: 'acc-clients' },
        h(
          'summary',
          null,
          `Ver ${plural(a.active_clients.length, 'cliente activo', 'clientes activos')}` +
            `${a.expiring_clients ? ` (${a.expiring_clients} por vencer)` : ''}`,
        ),
        h(
          'ul',
          { class: 'list' },
          a.active_clients.map((c) =>
            h(
              'li',
              null,
              h(
                'div',
                { class: 'grow' },
                h('a', { href: `#/suscripciones?id=${c.id}` }, c.client_name),
                h(
                  'span',
                  { class: 'sub' },
                  `${c.profile_name ? `perfil ${c.profile_name}` : ''}` +
                    `${c.profile_name && c.profile_pin ? ` · PIN ${c.profile_pin}` : ''}` +
                    `${c.profile_name ? ' · ' : ''}vence ${fmtDate(c.end_date)}`,
                ),
              ),
              h(
                'span',
                { class: c.days_left < 0 ? 'late' : c.days_left <= 3 ? 'soon' : 'muted' },
                daysLabel(c.days_left),
              ),
            ),
          ),
        ),
      )
    : h('p', { class: 'muted', style: 'margin:0' }, 'Sin clientes activos.');
  return h(
    'article',
    { class: `acc${focused ? ' highlight' : ''}`, id: `acc-${a.id}` },
    h(
      'div',
      { class: 'acc-head' },
      serviceBadge(a.service_icon, a.service_color, 38),
      h(
        'div',
        { class: 'grow' },
        h('div', { class: 'acc-title' }, a.alias),
        h('div', { class: 'muted' }, `${a.service_name || 'Sin servicio'} · ${MODEL_NAMES[a.model] || a.model}`),
      ),
      h(
        'div',
        { style: 'text-align:right' },
        h(
          'div',
          { class: `slots${full ? ' full' : ''}`, title: `${a.used_slots} de ${a.max_slots} lugares` },
          h('div', { style: `width:${Math.min(100, (a.used_slots / a.max_slots) * 100)}%` }),
        ),
        h('div', { class: full ? 'late' : 'muted' }, `${a.used_slots}/${a.max_slots} lugares`),
      ),
    ),
    h(
      'dl',
      { class: 'kv' },
      secretRow('Email', a.account_email),
      secretRow('Contraseña', a.account_password, { hidden: true }),
      a.access_url ? secretRow('URL', a.access_url) : null,
      a.access_token ? secretRow('Token', a.access_token, { hidden: true }) : null,
      h('dt', null, 'Costo'),
      h(
        'dd',
        null,
        `${money(a.cost_raw)} ${CYCLE_NAMES[a.cost_cycle] || a.cost_cycle}` +
          `${a.cost_cycle !== 'monthly' ? ` (${money(a.monthly_cost)} al mes)` : ''}`,
      ),
      h('dt', null, 'Ingreso / margen'),
      h(
        'dd',
        null,
        `${money(a.monthly_revenue)} al mes · margen `,
        h('strong', { class: a.margin < 0 ? 'late' : '' }, money(a.margin)),
      ),
      h('dt', null, 'Renovación'),
      h('dd', null, renewal),
      a.model === 'enlace'
        ? [
            h('dt', null, 'Enlaces'),
            h('dd', null, `${a.invite_links_available} disponibles · ${a.invite_links_used} usados`),
          ]
        : null,
      a.notes ? [h('dt', null, 'Notas'), h('dd', null, a.notes)] : null,
    ),
    clientsList,
    h(
      'div',
      { class: 'toolbar', style: 'margin:0' },
      button(
        '✏️ Editar',
        async () => {
          if (await editAccount(a, services)) {
            toast('Cuenta actualizada');
            reload();
          }
        },
        'btn-small',
      ),
      button(
        '🔑 Cambiar contraseña',
        async () => {
          if (await updateCredentials(a)) reload();
        },
        'btn-small',
      ),
      button('🔗 Enlaces', () => invitePool(a, reload).catch(toastError), 'btn-small'),
      button(
        '🗑️ Eliminar',
        async (e) => {
          const card = e.currentTarget.closest('article');
          const ok = await confirmAction({
            title: 'Eliminar cuenta',
            message: a.used_slots
              ? `${a.alias} tiene ${plural(a.used_slots, 'cliente activo', 'clientes activos')}: ` +
                'expulsalos o cancelá sus suscripciones antes de eliminarla.'
              : `Se eliminará la cuenta ${a.alias} con sus enlaces de invitación. ` +
                'Sus suscripciones pasadas quedan sin cuenta.',
            confirmText: 'Eliminar',
          });
          if (!ok || a.used_slots) return;
          deleteWithUndo({
            message: `Cuenta ${a.alias} eliminada.`,
            hide: () => {
              card.hidden = true;
            },
            restore: () => {
              card.hidden = false;
            },
            run: async () => {
              await del(`/api/accounts/${a.id}`);
              reload();
            },
          });
        },
        'btn-small btn-ghost-danger',
      ),
    ),
  );
}

const FIRST_CHIPS = 6;

// Renewal chips of one group: the first few, the rest behind a button.
function chipGroup(title, rows, cls) {
  if (!rows.length) return null;
  const chip = (r) =>
    h(
      'a',
      { class: `chip ${cls}`, href: `#/cuentas?id=${r.id}` },
      `${r.alias} · ${fmtDate(r.renewal_date)} (${daysLabel(r.days_left)}) · ${money(r.monthly_cost)}/mes`,
    );
  const box = h('div', { class: 'chips' }, rows.slice(0, FIRST_CHIPS).map(chip));
  const more =
    rows.length > FIRST_CHIPS
      ? h(
          'button',
          {
            type: 'button',
            class: 'link-btn',
            onclick: (e) => {
              box.replaceChildren(...rows.map(chip));
              e.currentTarget.remove();
            },
          },
          `Ver las ${rows.length - FIRST_CHIPS} restantes`,
        )
      : null;
  return h('div', { class: 'chip-group' }, h('h3', null, `${title} (${rows.length})`), box, more);
}

// Overdue renewals (the date came or passed) apart from those still to come.
function drawRenewals(ren) {
  const late = ren.filter((r) => r.days_left <= 0).sort((a, b) => a.days_left - b.days_left);
  const soon = ren.filter((r) => r.days_left > 0 && r.days_left <= 30);
  if (!late.length && !soon.length) {
    return h('p', { class: 'muted', style: 'margin:0' }, 'Ninguna cuenta renueva en los próximos 30 días.');
  }
  return [
    chipGroup('Vencidas o de hoy: renovalas o corregí la fecha', late, 'chip-late'),
    chipGroup('En los próximos 30 días', soon, ''),
  ];
}

// The accounts that pass the text and service filters.
function filterAccounts(all, text, serviceId) {
  const q = text.trim().toLowerCase();
  return all.filter(
    (a) =>
      (!serviceId || String(a.service_id) === serviceId) &&
      (!q || [a.alias, a.service_name, a.account_email].some((v) => v && v.toLowerCase().includes(q))),
  );
}

// The cards of the first `limit` rows in `grid`, or why there are none.
function drawAccounts(grid, rows, { all, limit, services, reload, focusId }) {
  grid.replaceChildren(...rows.slice(0, limit).map((a) => accountCard(a, services, reload, a.id === focusId)));
  if (!rows.length) {
    grid.append(
      empty(
        all.length ? 'Ninguna cuenta coincide.' : 'Todavía no cargaste cuentas. Creá la primera con «Nueva cuenta».',
      ),
    );
  }
}

export default async function accounts(root, ctx) {
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const services = await get('/api/services');
  const grid = h('div', { class: 'acc-grid' });
  const filter = h('input', {
    type: 'search',
    placeholder: 'Filtrar por nombre, servicio o email…',
    'aria-label': 'Filtrar cuentas',
  });
  const svcFilter = h(
    'select',
    { 'aria-label': 'Servicio' },
    h('option', { value: '' }, 'Todos los servicios'),
    services.map((s) => h('option', { value: String(s.id) }, s.name)),
  );
  const count = h('span', { class: 'muted' });
  const more = h('button', { type: 'button', class: 'btn', hidden: true }, 'Mostrar más');
  const renewalChips = h('div');
  const renewals = h('section', { class: 'panel' }, h('h2', null, 'Próximas renovaciones'), renewalChips);
  let all = [];
  let limit = 30;

  function draw() {
    const rows = filterAccounts(all, filter.value, svcFilter.value);
    count.textContent = plural(rows.length, 'cuenta', 'cuentas');
    if (focusId) {
      const i = rows.findIndex((a) => a.id === focusId);
      if (i >= limit) limit = i + 1;
    }
    drawAccounts(grid, rows, { all, limit, services, reload: load, focusId });
    more.hidden = rows.length <= limit;
    more.textContent = `Mostrar más (${rows.length - limit} restantes)`;
  }

  // The renewals are their own request: when it fails the accounts still show.
  async function load() {
    const ren = loadInto(renewalChips, 'las próximas renovaciones', () => get('/api/account-renewals'), drawRenewals);
    all = await get('/api/accounts');
    draw();
    await ren;
    if (focusId) {
      const el = grid.querySelector(`#acc-${focusId}`);
      if (el) setTimeout(() => el.scrollIntoView({ block: 'center' }), 50);
    }
  }

  const refilter = () => {
    limit = 30;
    draw();
  };
  filter.addEventListener('input', refilter);
  svcFilter.addEventListener('change', refilter);
  more.addEventListener('click', () => {
    limit += 30;
    draw();
  });
  root.append(
    screenHeader(
      'Mis Cuentas',
      'Las cuentas reales que compartís',
      button(
        '+ Nueva cuenta',
        async () => {
          if (await editAccount(null, services)) {
            toast('Cuenta creada');
            load();
          }
        },
        'btn-primary',
      ),
    ),
    renewals,
    h('div', { class: 'toolbar' }, filter, svcFilter, count),
    grid,
    h('div', { style: 'text-align:center;margin-top:14px' }, more),
  );
  await load();
}

// What the owner reads once an account's password was changed.
function credentialsNotice(queued) {
  if (!queued) return 'Contraseña actualizada. No había clientes activos a quienes avisar.';
  return `Contraseña actualizada. ${plural(queued, 'mensaje quedó', 'mensajes quedaron')} en la cola para los clientes activos.`;
}
