// The notification queue: filters, each message's text, mark sent, dismiss,
// resend, restore, mark all sent, and send everything now with its result.

import { get, post, qs } from '../api.js';
import { h, screenHeader, pagedTable, confirmAction, toast, toastError, fmtStamp, serviceBadge, statusPill, busy, plural, button } from '../ui.js';

export function typeLabel(t) {
  let m = /^reminder_(-?\d+)d$/.exec(t);
  if (m) {
    const n = Number(m[1]);
    return n === 0 ? 'Recordatorio: vence hoy' : n === 1 ? 'Recordatorio: vence mañana' : `Recordatorio: vence en ${n} días`;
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
  let rows = [];
  const tabs = h('div', { class: 'tabs', role: 'group', 'aria-label': 'Estado' });
  const typeSel = h('select', { 'aria-label': 'Tipo de mensaje' });
  const filter = h('input', { type: 'search', placeholder: 'Filtrar por cliente o servicio…', 'aria-label': 'Filtrar mensajes' });
  const count = h('span', { class: 'muted' });
  const result = h('div', { role: 'status', 'aria-live': 'polite' });

  const act = (label, path, okText, cls = 'btn-small') =>
    (n) =>
      button(label, async (e) => {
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
      }, cls);
  const markSent = act('Marcar enviado', 'sent', 'Marcado como enviado');
  const dismiss = act('Descartar', 'dismiss', 'Descartado');
  const resend = act('Reenviar', 'resend', 'Quedó pendiente y se envía enseguida si WhatsApp está conectado');
  const restore = act('Restaurar', 'restore', 'Restaurado a pendientes');
  const sendNow = (n) =>
    button('Enviar ahora', async (e) => {
      await busy(e.currentTarget, async () => {
        try {
          await post(`/api/whatsapp/send-notification/${n.id}`);
          toast(`Enviado a ${n.client_name} ✓`);
          await load();
          ctx.refreshStatus();
        } catch (err) {
          toastError(err);
        }
      }, 'Enviando…');
    }, 'btn-small btn-primary');

  const table = pagedTable({
    pageSize: 25,
    emptyText: 'No hay mensajes en esta vista.',
    columns: [
      { label: 'Creado', render: (n) => [fmtStamp(n.created_at), n.sent_at ? h('div', { class: 'muted' }, `enviado ${fmtStamp(n.sent_at)}`) : null] },
      {
        label: 'Para',
        render: (n) =>
          h('span', { class: 'svc' }, serviceBadge(n.service_icon, n.service_color, 24), h('span', null, n.client_name || '—', h('div', { class: 'muted' }, n.client_whatsapp || 'sin WhatsApp'))),
      },
      { label: 'Mensaje', class: 'wrap-text', render: (n) => h('details', null, h('summary', null, typeLabel(n.type)), h('pre', { class: 'msg-text' }, n.message)) },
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
          return h('div', { class: 'toolbar', style: 'margin:0;justify-content:flex-end' }, out);
        },
      },
    ],
  });

  function drawTabs() {
    tabs.replaceChildren(
      ...TABS.map(([value, label]) =>
        h('button', { type: 'button', 'aria-pressed': String(value === status), onclick: () => {
          status = value;
          drawTabs();
          load();
        } }, label),
      ),
    );
  }

  function draw() {
    const q = filter.value.trim().toLowerCase();
    const shown = rows.filter((n) => (!typeSel.value || n.type === typeSel.value) && (!q || [n.client_name, n.service_name, n.client_whatsapp].some((v) => v && v.toLowerCase().includes(q))));
    count.textContent = `${plural(shown.length, 'mensaje', 'mensajes')}${rows.length >= 200 ? ' (se muestran los 200 más nuevos)' : ''}`;
    table.update(shown, true);
  }

  async function load() {
    rows = await get(`/api/notifications${qs({ status })}`);
    const types = [...new Set(rows.map((n) => n.type))].sort();
    const keep = typeSel.value;
    typeSel.replaceChildren(h('option', { value: '' }, 'Todos los tipos'), ...types.map((t) => h('option', { value: t }, typeLabel(t))));
    typeSel.value = types.includes(keep) ? keep : '';
    draw();
  }

  const sendAll = h('button', { type: 'button', class: 'btn btn-primary' }, '📤 Enviar todo ahora');
  sendAll.addEventListener('click', () =>
    busy(sendAll, async () => {
      const pending = await get('/api/notifications?status=pending').catch(() => []);
      if (!pending.length) {
        result.replaceChildren(h('div', { class: 'alert alert-info' }, 'No hay mensajes pendientes para enviar.'));
        return;
      }
      const n = pending.length;
      const started = Date.now();
      const label = h('span');
      const tick = () => {
        const secs = Math.round((Date.now() - started) / 1000);
        label.textContent = `Enviando ${plural(n, 'mensaje', 'mensajes')} por WhatsApp… ${secs} s (cada envío espera 1–2 s para no parecer automático; no cierres esta pantalla).`;
      };
      tick();
      const timer = setInterval(tick, 1000);
      result.replaceChildren(h('div', { class: 'alert alert-info' }, label, h('div', { class: 'progress indeterminate' }, h('div'))));
      try {
        const r = await post('/api/whatsapp/send-all-pending');
        result.replaceChildren(h('div', { class: `alert ${r.errors ? 'alert-warn' : 'alert-ok'}` }, r.message || `Enviados: ${r.sent}`));
      } catch (err) {
        result.replaceChildren(h('div', { class: 'alert alert-error', role: 'alert' }, err.detail || String(err)));
      } finally {
        clearInterval(timer);
      }
      await load();
      ctx.refreshStatus();
    }, 'Enviando…'),
  );

  const markAll = button('✔️ Marcar todo como enviado', async (e) => {
    const pending = await get('/api/notifications?status=pending').catch(() => []);
    if (!pending.length) return toast('No hay mensajes pendientes.');
    const ok = await confirmAction({
      title: 'Marcar todo como enviado',
      message: `Se marcarán ${plural(pending.length, 'mensaje pendiente', 'mensajes pendientes')} como enviados sin mandarlos por WhatsApp.`,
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

  typeSel.addEventListener('change', draw);
  filter.addEventListener('input', draw);
  drawTabs();
  root.append(
    screenHeader('Mensajes', 'La cola de WhatsApp: lo que se va a enviar y lo que ya salió', markAll, sendAll),
    result,
    h('div', { class: 'toolbar' }, tabs, typeSel, filter, count),
    h('section', { class: 'panel' }, table),
  );
  await load();
}
