// The notification queue: filters, each message's text, mark sent, dismiss,
// resend, restore, mark all sent, and send everything now with its result.

import { get, post, ApiError } from '../api.js';
import { h, screenHeader, serviceBadge, statusPill, button, debounce } from '../dom.js';
import { fmtStamp, plural, fmtInt } from '../format.js';
import { confirmAction, toast, toastError, busy, sendEach, sendEachNotice } from '../dialogs.js';
import { buildForm } from '../forms.js';
import { dataTable, listSource, textMatcher } from '../lists.js';
import { waMarkup, phoneText } from '../words.js';

const KNOWN_TYPES = [
  'reminder_3d',
  'reminder_1d',
  'reminder_0d',
  'overdue_1d',
  'expelled',
  'renewal',
  'reactivation',
  'credentials_update',
  'invite_link',
  'payment_request_mp',
  'payment_request_transfer',
  'welcome',
];

function localDay(stamp) {
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(stamp || '') ? stamp : `${stamp}Z`);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

const source = listSource('/api/notifications', {
  match: textMatcher(['client_name', 'service_name', 'client_whatsapp'], ['client_whatsapp']),
  local: {
    type: (n, v) => n.type === v,
    from: (n, v) => localDay(n.created_at) >= v,
    to: (n, v) => localDay(n.created_at) <= v,
  },
});

// The running (or last) sending batch, or null when the server does not tell.
export async function sendProgress() {
  try {
    return await get('/api/notifications/send-progress');
  } catch (err) {
    if (err instanceof ApiError && (err.status === 404 || err.status === 422)) return null;
    throw err;
  }
}

function minutes(secs) {
  if (secs === null || secs === undefined) return '';
  if (secs < 90) return `unos ${fmtInt(Math.max(1, Math.round(secs)))} s`;
  if (secs < 5400) return `unos ${fmtInt(Math.round(secs / 60))} min`;
  return `unas ${fmtInt(Math.round(secs / 3600))} h`;
}

// One line on a batch: sent, failed, left and how long it may still take.
export function progressText(p) {
  if (!p) return '';
  const parts = [
    `${plural(p.sent || 0, 'enviado', 'enviados')}`,
    `${plural(p.failed || 0, 'con error', 'con error')}`,
    `${plural(p.left || 0, 'pendiente', 'pendientes')}`,
  ];
  const eta = p.running && p.eta_seconds ? ` · faltan ${minutes(p.eta_seconds)}` : '';
  return `${p.running ? 'Enviando en segundo plano' : 'Último envío'}: ${parts.join(', ')}${eta}.`;
}

export function typeLabel(t) {
  let m = /^reminder_(-?\d+)d$/.exec(t);
  if (m) {
    const n = Number(m[1]);
    return n === 0
      ? 'Recordatorio: vence hoy'
      : n === 1
        ? 'Recordatorio: vence mañana'
        : `Recordatorio: vence en ${n} días`;
  }
  m = /^overdue_(-?\d+)d$/.exec(t);
  if (m) return `Atraso: venció hace ${m[1]} ${m[1] === '1' ? 'día' : 'días'}`;
  return (
    {
      expelled: 'Aviso de expulsión',
      renewal: 'Renovación',
      reactivation: 'Reintegro',
      credentials_update: 'Cambio de contraseña',
      invite_link: 'Enlace de invitación',
      payment_request_mp: 'Pedido de pago (Mercado Pago)',
      payment_request_transfer: 'Pedido de pago (transferencia)',
      welcome: 'Datos de acceso',
    }[t] || t
  );
}

const TABS = [
  ['pending', 'Pendientes'],
  ['sent', 'Enviados'],
  ['dismissed', 'Descartados'],
  ['all', 'Todos'],
];

export default async function notifications(root, ctx) {
  let status = ctx.query.status || 'pending';
  let range = {};
  const rangeForm = buildForm([
    { name: 'from', label: 'Desde', type: 'date' },
    { name: 'to', label: 'Hasta', type: 'date' },
  ]);
  rangeForm.form.classList.add('range');
  const tabs = h('div', { class: 'tabs', role: 'group', 'aria-label': 'Estado' });
  const typeSel = h('select', { 'aria-label': 'Tipo de mensaje' });
  const filter = h('input', {
    type: 'search',
    placeholder: 'Filtrar por cliente o servicio…',
    'aria-label': 'Filtrar mensajes',
  });
  const count = h('span', { class: 'muted' });
  const result = h('div', { role: 'status', 'aria-live': 'polite' });

  const act =
    (label, path, okText, cls = 'btn-small') =>
    (n) =>
      button(
        label,
        async (e) => {
          await busy(e.currentTarget, async () => {
            try {
              await post(`/api/notifications/${n.id}/${path}`);
              toast(okText);
              await load();
              ctx.refreshStatus();
            } catch (err) {
              toastError(err);
            }
          });
        },
        cls,
      );
  const markSent = act('Marcar enviado', 'sent', 'Marcado como enviado');
  const dismiss = act('Descartar', 'dismiss', 'Descartado');
  const resend = act('Reenviar', 'resend', 'Quedó pendiente y se envía enseguida si WhatsApp está conectado');
  const restore = act('Restaurar', 'restore', 'Restaurado a pendientes');
  const sendNow = (n) =>
    button(
      'Enviar ahora',
      async (e) => {
        await busy(
          e.currentTarget,
          async () => {
            try {
              await post(`/api/whatsapp/send-notification/${n.id}`);
              toast(`Enviado a ${n.client_name} ✓`);
              await load();
              ctx.refreshStatus();
            } catch (err) {
              toastError(err);
            }
          },
          'Enviando…',
        );
      },
      'btn-small btn-primary',
    );

  const params = () => ({
    status,
    type: typeSel.value || undefined,
    q: filter.value.trim() || undefined,
    ...range,
  });
  const seenTypes = new Set(KNOWN_TYPES);
  const table = dataTable({
    pageSize: 25,
    sort: '-created_at',
    select: true,
    onSelect: (rows) => drawBulk(rows),
    emptyText: 'No hay mensajes en esta vista.',
    fetchPage: async (page) => {
      const r = await source(params(), page);
      count.textContent = plural(r.total, 'mensaje', 'mensajes');
      let added = false;
      for (const n of r.rows) {
        if (seenTypes.has(n.type)) continue;
        seenTypes.add(n.type);
        added = true;
      }
      if (added) drawTypes();
      return r;
    },
    columns: [
      {
        label: 'Creado',
        sort: 'created_at',
        render: (n) => [
          fmtStamp(n.created_at),
          n.sent_at ? h('div', { class: 'muted' }, `enviado ${fmtStamp(n.sent_at)}`) : null,
        ],
      },
      {
        label: 'Para',
        render: (n) =>
          h(
            'span',
            { class: 'svc' },
            serviceBadge(n.service_icon, n.service_color, 24),
            h(
              'span',
              null,
              n.client_name || '—',
              h('div', { class: 'muted' }, phoneText(n.client_whatsapp) || 'sin WhatsApp'),
            ),
          ),
      },
      {
        label: 'Mensaje',
        class: 'wrap-text',
        render: (n) =>
          h(
            'details',
            null,
            h('summary', null, typeLabel(n.type)),
            h('pre', { class: 'msg-text' }, waMarkup(n.message)),
          ),
      },
      { label: 'Estado', render: (n) => statusPill(n.status) },
      {
        label: '',
        class: 'actions-cell',
        render: (n) => {
          const out = [];
          if (n.status === 'pending') out.push(sendNow(n), markSent(n), dismiss(n));
          if (n.status === 'sent') out.push(resend(n));
          if (n.status === 'dismissed') out.push(restore(n), resend(n));
          if (n.status === 'sending') out.push(markSent(n));
          return h('div', { class: 'row-actions' }, out);
        },
      },
    ],
  });
  const bulk = h('div', { class: 'bulk', hidden: true });
  function drawBulk(rows) {
    bulk.hidden = !rows.length;
    if (!rows.length) return;
    const pending = rows.filter((n) => n.status === 'pending' || n.status === 'sending');
    const many = (label, path, doing, okText) =>
      button(
        label,
        async (e) => {
          const btn = e.currentTarget;
          await busy(btn, async () => {
            const r = await sendEach(
              pending,
              (row) => post(`/api/notifications/${row.id}/${path}`),
              (i, n) => {
                btn.textContent = `${doing} ${fmtInt(i)} de ${fmtInt(n)}…`;
              },
            );
            sendEachNotice(r, `${plural(r.done, 'mensaje', 'mensajes')} ${okText}.`);
            table.clearSelection();
            await load();
            ctx.refreshStatus();
          });
        },
        'btn-small',
      );
    bulk.replaceChildren(
      h('strong', null, `${plural(rows.length, 'elegido', 'elegidos')}:`),
      pending.length
        ? many('✔️ Marcar enviados', 'sent', 'Marcando', 'marcados como enviados')
        : h('span', { class: 'muted' }, 'ninguno pendiente'),
      pending.length ? many('Descartar', 'dismiss', 'Descartando', 'descartados') : null,
      button('Quitar selección', () => table.clearSelection(), 'btn-small'),
    );
  }

  function drawTabs() {
    tabs.replaceChildren(
      ...TABS.map(([value, label]) =>
        h(
          'button',
          {
            type: 'button',
            'aria-pressed': String(value === status),
            onclick: () => {
              status = value;
              drawTabs();
              table.clearSelection();
              table.reload();
            },
          },
          label,
        ),
      ),
    );
  }

  function drawTypes() {
    const keep = typeSel.value;
    const types = [...seenTypes].sort((a, b) => typeLabel(a).localeCompare(typeLabel(b), 'es'));
    const options = types.map((t) => h('option', { value: t }, typeLabel(t)));
    typeSel.replaceChildren(h('option', { value: '' }, 'Todos los tipos'), ...options);
    typeSel.value = keep;
  }

  const load = () => table.reload(true);

  // The running batch, redrawn every few seconds while it runs.
  let poll = null;
  ctx.onLeave(() => clearTimeout(poll));
  async function watchBatch(wasRunning) {
    clearTimeout(poll);
    const p = await sendProgress().catch(() => null);
    if (!ctx.current() || !p) return;
    if (p.running) {
      const done = (p.sent || 0) + (p.failed || 0);
      const all = done + (p.left || 0);
      result.replaceChildren(
        h(
          'div',
          { class: 'alert alert-info' },
          progressText(p),
          h('div', { class: 'progress' }, h('div', { style: `width:${all ? Math.round((done / all) * 100) : 0}%` })),
        ),
      );
      // The rows move from pending to sent as it goes.
      if (wasRunning) load();
      poll = setTimeout(() => watchBatch(true), 3000);
    } else if (wasRunning) {
      result.replaceChildren(h('div', { class: 'alert alert-ok' }, progressText(p)));
      load();
      ctx.refreshStatus();
    }
  }

  const sendAll = h('button', { type: 'button', class: 'btn btn-primary' }, '📤 Enviar todo ahora');
  sendAll.addEventListener('click', () =>
    busy(
      sendAll,
      async () => {
        const running = await sendProgress().catch(() => null);
        if (running && running.running) {
          await watchBatch(false);
          return;
        }
        let pending;
        try {
          pending = await source({ status: 'pending' }, { limit: 1, offset: 0 });
        } catch (err) {
          // Not knowing how many wait is not the same as none waiting.
          const why = err.detail || String(err.message || err);
          result.replaceChildren(
            h(
              'div',
              { class: 'alert alert-error', role: 'alert' },
              `No pudimos contar los mensajes pendientes; reintentá. (${why})`,
            ),
          );
          return;
        }
        if (!pending.total) {
          result.replaceChildren(h('div', { class: 'alert alert-info' }, 'No hay mensajes pendientes para enviar.'));
          return;
        }
        const n = pending.total;
        const started = Date.now();
        const label = h('span');
        const tick = () => {
          const secs = Math.round((Date.now() - started) / 1000);
          label.textContent =
            `Enviando ${plural(n, 'mensaje', 'mensajes')} por WhatsApp… ${fmtInt(secs)} s ` +
            '(cada envío espera 1–2 s para no parecer automático; podés seguir usando el programa).';
        };
        tick();
        const timer = setInterval(tick, 1000);
        result.replaceChildren(
          h('div', { class: 'alert alert-info' }, label, h('div', { class: 'progress indeterminate' }, h('div'))),
        );
        try {
          const r = await post('/api/whatsapp/send-all-pending');
          if (/en curso/i.test(r.message || '') && !r.sent && !r.errors) {
            // Another batch (the automatic sender) holds the queue: say so, with its progress.
            const note = 'Ya se están enviando los mensajes en segundo plano; no hace falta volver a pedirlo.';
            result.replaceChildren(h('div', { class: 'alert alert-info' }, note));
            await watchBatch(false);
          } else {
            const text = r.errors
              ? `${plural(r.sent || 0, 'enviado', 'enviados')}, ${plural(r.errors, 'con error', 'con error')}.`
              : r.message || `Enviados: ${fmtInt(r.sent)}`;
            result.replaceChildren(h('div', { class: `alert ${r.errors ? 'alert-warn' : 'alert-ok'}` }, text));
          }
        } catch (err) {
          result.replaceChildren(h('div', { class: 'alert alert-error', role: 'alert' }, err.detail || String(err)));
        } finally {
          clearInterval(timer);
        }
        await load();
        ctx.refreshStatus();
      },
      'Enviando…',
    ),
  );

  const markAll = button('✔️ Marcar todo como enviado', async (e) => {
    let pending;
    try {
      pending = await source({ status: 'pending' }, { limit: 1, offset: 0 });
    } catch (err) {
      return toastError(err);
    }
    if (!pending.total) return toast('No hay mensajes pendientes.');
    const ok = await confirmAction({
      title: 'Marcar todo como enviado',
      message:
        `Se marcarán ${plural(pending.total, 'mensaje pendiente', 'mensajes pendientes')} ` +
        'como enviados sin mandarlos por WhatsApp.',
      confirmText: 'Marcar todo',
    });
    if (!ok) return;
    await busy(e.currentTarget, async () => {
      try {
        await post('/api/notifications/mark-all-sent');
        toast('Todos los pendientes quedaron como enviados');
        await load();
        ctx.refreshStatus();
      } catch (err) {
        toastError(err);
      }
    });
  });

  typeSel.addEventListener('change', () => table.reload());
  filter.addEventListener(
    'input',
    debounce(() => table.reload(), 250),
  );
  rangeForm.form.addEventListener('change', () => {
    try {
      const v = rangeForm.check();
      rangeForm.setErrors(null);
      range = { from: v.from || undefined, to: v.to || undefined };
      table.reload();
    } catch (err) {
      rangeForm.setErrors(err);
    }
  });
  rangeForm.form.addEventListener('submit', (e) => e.preventDefault());
  drawTabs();
  drawTypes();
  root.append(
    screenHeader('Mensajes', 'La cola de WhatsApp: lo que se va a enviar y lo que ya salió', markAll, sendAll),
    result,
    h('div', { class: 'toolbar' }, tabs, typeSel, filter, rangeForm.form, count),
    bulk,
    h('section', { class: 'panel' }, table),
  );
  await table.reload();
  watchBatch(false);
}
