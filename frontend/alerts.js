// The owner's alerts: a banner at the top of every screen with the open ones
// (their cause still holds and nobody dismissed them), each with the link to
// the screen that deals with it, and a bell beside the status pills with the
// recent ones. Reads /api/alerts now and then; "Descartar" asks the server.

import { get, post } from './api.js';
import { h, clear } from './dom.js';
import { fmtStamp } from './format.js';
import { toastError } from './dialogs.js';

const POLL_MS = 20000;
const RECENT_SHOWN = 20;
// More open alerts than this wait under the bell.
const BANNER_SHOWN = 3;

// The words of each screen an alert points to.
const LINK_WORDS = {
  '#/whatsapp': 'Abrir WhatsApp',
  '#/mensajes': 'Ver mensajes',
  '#/respaldos': 'Ir a Respaldos',
  '#/pagos': 'Ver pagos',
  '#/inicio': 'Ir a Inicio',
};

const isOpen = (a) => a.active && !a.dismissed;
// A payment is good news; everything else asks for the owner.
const kindOf = (a) => (String(a.cause).startsWith('payment:') ? 'ok' : 'warn');

function stateWords(a) {
  if (a.dismissed) return 'Descartada';
  return a.active ? 'Activa' : 'Resuelta';
}

function linkTo(a, onclick) {
  if (!a.link) return null;
  return h('a', { class: 'alert-link', href: a.link, onclick }, LINK_WORDS[a.link] || 'Ver');
}

export function mountAlerts() {
  const banner = h('section', { class: 'alert-banner', 'aria-label': 'Alertas', hidden: true });
  const count = h('span', { class: 'bell-count', hidden: true });
  const bell = h(
    'button',
    {
      type: 'button',
      class: 'bell',
      title: 'Alertas recientes',
      'aria-label': 'Alertas recientes',
      'aria-expanded': 'false',
      'aria-controls': 'alert-list',
    },
    '🔔',
    count,
  );
  const panel = h('div', { id: 'alert-list', class: 'alert-list', hidden: true });
  let alerts = [];

  const closePanel = () => {
    panel.hidden = true;
    bell.setAttribute('aria-expanded', 'false');
  };

  async function dismiss(a, btn) {
    btn.disabled = true;
    try {
      await post(`/api/alerts/${a.id}/dismiss`);
      await refresh();
    } catch (err) {
      btn.disabled = false;
      toastError(err);
    }
  }

  function dismissButton(a) {
    const btn = h(
      'button',
      { type: 'button', class: 'btn btn-small', 'aria-label': `Descartar: ${a.title}` },
      'Descartar',
    );
    btn.addEventListener('click', () => dismiss(a, btn));
    return btn;
  }

  function drawBanner() {
    const open = alerts.filter(isOpen);
    clear(banner);
    banner.hidden = open.length === 0;
    for (const a of open.slice(0, BANNER_SHOWN)) {
      const btn = dismissButton(a);
      banner.append(
        h(
          'div',
          { class: `alert alert-${kindOf(a)} alert-item`, role: 'status', dataset: { cause: a.cause } },
          h('div', { class: 'alert-body' }, h('strong', null, a.title), ' ', h('span', null, a.text)),
          h('div', { class: 'alert-actions' }, linkTo(a), btn),
        ),
      );
    }
    const more = open.length - BANNER_SHOWN;
    if (more > 0) {
      banner.append(
        h(
          'button',
          {
            type: 'button',
            class: 'btn btn-small alert-more',
            onclick: (e) => {
              e.stopPropagation();
              openPanel();
            },
          },
          more === 1 ? 'Ver 1 alerta más' : `Ver ${more} alertas más`,
        ),
      );
    }
    count.hidden = open.length === 0;
    count.textContent = String(open.length);
  }

  function drawPanel() {
    clear(panel).append(h('div', { class: 'alert-list-title' }, 'Alertas recientes'));
    const recent = alerts.slice(0, RECENT_SHOWN);
    if (!recent.length) panel.append(h('p', { class: 'empty' }, 'No hay alertas. Todo en orden.'));
    for (const a of recent) {
      panel.append(
        h(
          'div',
          { class: `alert-row${isOpen(a) ? ' open' : ''}` },
          h(
            'div',
            { class: 'alert-row-head' },
            h('strong', null, a.title),
            h('span', { class: 'muted' }, `${fmtStamp(a.raised_at)} · ${stateWords(a)}`),
          ),
          h('div', null, a.text),
          h('div', { class: 'alert-actions' }, linkTo(a, closePanel), isOpen(a) ? dismissButton(a) : null),
        ),
      );
    }
  }

  async function refresh() {
    try {
      alerts = await get('/api/alerts');
    } catch {
      return; // the status pill already tells when the server does not answer
    }
    drawBanner();
    if (!panel.hidden) drawPanel();
  }

  function openPanel() {
    drawPanel();
    panel.hidden = false;
    bell.setAttribute('aria-expanded', 'true');
  }

  bell.addEventListener('click', () => (panel.hidden ? openPanel() : closePanel()));
  document.addEventListener('click', (e) => {
    if (!panel.hidden && !panel.contains(e.target) && !bell.contains(e.target)) closePanel();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !panel.hidden) closePanel();
  });
  window.addEventListener('hashchange', () => {
    closePanel();
    refresh();
  });

  refresh();
  setInterval(refresh, POLL_MS);
  return { banner, bell: h('div', { class: 'bell-wrap' }, bell, panel) };
}
