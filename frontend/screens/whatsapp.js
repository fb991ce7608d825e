// WhatsApp: the link's status, the QR code to link a phone (refreshing by
// itself), the service log, a test message, unlink, restart and a new QR.

import { get, post, ApiError } from '../api.js';
import { h, screenHeader, button, errorBox, showError } from '../dom.js';
import { waLabel } from '../format.js';
import { confirmAction, toast, busy } from '../dialogs.js';
import { buildForm } from '../forms.js';
import { phoneText } from '../words.js';
import { progressText } from './notifications.js';

const REFRESH_MS = 4000;

function qrSrc(img) {
  if (!img) return null;
  return img.startsWith('data:') ? img : `data:image/png;base64,${img}`;
}

export default async function whatsapp(root, ctx) {
  let st;
  try {
    st = await get('/api/whatsapp/status');
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) {
      root.append(
        screenHeader('WhatsApp'),
        h(
          'div',
          { class: 'alert alert-info' },
          'El control de WhatsApp todavía no está disponible en esta versión del servidor.',
        ),
      );
      return;
    }
    throw err;
  }
  const statusBox = h('section', { class: 'panel' });
  const qrBox = h('div', { class: 'qr-box' });
  const qrPanel = h('section', { class: 'panel' }, h('h2', null, 'Vincular un teléfono'), qrBox);
  const logPre = h('pre', { class: 'log', 'aria-label': 'Registro del servicio' });
  const actionErr = errorBox();
  let timer = null;
  ctx.onLeave(() => clearTimeout(timer));

  function drawStatus(s) {
    const connected = s.status === 'connected';
    statusBox.replaceChildren(
      h(
        'div',
        { class: 'panel-head' },
        h('h2', null, 'Estado'),
        h('span', { class: `wa-pill ${connected ? 'ok' : 'warn'}` }, waLabel(s.status)),
      ),
      h(
        'dl',
        { class: 'kv' },
        h('dt', null, 'Teléfono'),
        h('dd', null, phoneText(s.phone) || '—'),
        h('dt', null, 'Nombre'),
        h('dd', null, s.name || '—'),
        h('dt', null, 'Modo'),
        h('dd', null, s.provider === 'cloud' ? 'WhatsApp Cloud API (Meta)' : 'WhatsApp Web (servicio local)'),
        s.batch && (s.batch.running || s.batch.sent || s.batch.failed)
          ? [
              h('dt', null, 'Envío'),
              h('dd', null, progressText(s.batch), ' ', h('a', { href: '#/mensajes' }, 'Ver mensajes')),
            ]
          : null,
        s.battery !== null && s.battery !== undefined
          ? [h('dt', null, 'Batería'), h('dd', null, `${s.battery} %`)]
          : null,
        s.sync_percent !== null && s.sync_percent !== undefined
          ? [h('dt', null, 'Sincronización'), h('dd', null, `${s.sync_percent} %`)]
          : null,
        s.last_error ? [h('dt', null, 'Último error'), h('dd', { class: 'late' }, s.last_error)] : null,
      ),
      actionErr,
      h('div', { class: 'toolbar', style: 'margin:10px 0 0' }, restartBtn, s.supports_qr ? newQrBtn : null, logoutBtn),
    );
  }

  async function drawQr(s) {
    if (!s.supports_qr) {
      qrPanel.hidden = true;
      return;
    }
    qrPanel.hidden = false;
    if (s.status === 'connected') {
      qrBox.replaceChildren(h('p', null, '✅ El teléfono está vinculado. No hace falta escanear nada.'));
      return;
    }
    let q = null;
    try {
      q = await get('/api/whatsapp/qr');
    } catch {
      q = null;
    }
    const src = q && qrSrc(q.qr_image);
    qrBox.replaceChildren(
      src
        ? h(
            'div',
            { style: 'text-align:center' },
            h('img', { src, alt: 'Código QR para vincular WhatsApp' }),
            h(
              'p',
              { class: 'muted', style: 'margin-top:8px' },
              'En tu teléfono abrí WhatsApp → Dispositivos vinculados → Vincular un dispositivo, y escaneá el código. Se actualiza solo.',
            ),
          )
        : h(
            'p',
            { class: 'muted' },
            `Todavía no hay un código QR (${waLabel(s.status)}). Esperá unos segundos o pedí uno nuevo.`,
          ),
    );
  }

  async function refresh() {
    clearTimeout(timer);
    try {
      st = await get('/api/whatsapp/status');
      drawStatus(st);
      await drawQr(st);
    } catch (err) {
      showError(actionErr, err);
    }
    const sending = st && st.batch && st.batch.running;
    if (ctx.current() && (st.status !== 'connected' || sending)) timer = setTimeout(refresh, REFRESH_MS);
  }

  const control = (label, path, confirmMsg, okText) => {
    const b = h('button', { type: 'button', class: 'btn' }, label);
    b.addEventListener('click', async () => {
      if (confirmMsg && !(await confirmAction({ title: label, message: confirmMsg, confirmText: label }))) return;
      await busy(
        b,
        async () => {
          showError(actionErr, null);
          try {
            await post(`/api/whatsapp/${path}`);
            toast(okText);
          } catch (err) {
            showError(actionErr, err);
          }
          await refresh();
        },
        'Un momento…',
      );
    });
    return b;
  };
  const restartBtn = control('🔄 Reiniciar', 'restart', null, 'WhatsApp se está reiniciando');
  const newQrBtn = control(
    '🆕 Nuevo QR',
    'force-new-qr',
    'Se borrará la sesión guardada y habrá que escanear un código QR nuevo con el teléfono.',
    'Generando un código QR nuevo…',
  );
  const logoutBtn = control(
    '⛔ Desvincular',
    'logout',
    'Se desvinculará el teléfono: los mensajes quedarán pendientes hasta que vuelvas a escanear el código QR.',
    'Teléfono desvinculado',
  );

  async function loadLog() {
    try {
      const r = await get('/api/whatsapp/log');
      logPre.textContent = r.log || '';
      logPre.scrollTop = logPre.scrollHeight;
    } catch (err) {
      logPre.textContent = err.detail || String(err);
    }
  }

  const test = buildForm(
    [
      { name: 'phone', label: 'Número (con código de país)', placeholder: '56912345678', required: true },
      { name: 'message', label: 'Mensaje', type: 'textarea', rows: 2 },
    ],
    { message: 'Hola 👋 este es un mensaje de prueba de Kavorin Pro.' },
  );
  const testBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Enviar prueba');
  test.form.append(h('div', { class: 'form-actions' }, testBtn));
  test.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(
      testBtn,
      async () => {
        test.setErrors(null);
        try {
          const r = await post('/api/whatsapp/send', test.read());
          toast(`Mensaje de prueba enviado a ${r.to} ✓`);
        } catch (err) {
          test.setErrors(err);
        }
      },
      'Enviando…',
    );
  });

  root.append(
    screenHeader('WhatsApp', 'La conexión por la que salen los mensajes'),
    h(
      'div',
      { class: 'grid-2' },
      h(
        'div',
        { class: 'stack' },
        statusBox,
        h('section', { class: 'panel' }, h('h2', null, 'Mensaje de prueba'), test.form),
      ),
      qrPanel,
    ),
    h(
      'section',
      { class: 'panel', style: 'margin-top:14px' },
      h(
        'div',
        { class: 'panel-head' },
        h('h2', null, 'Registro del servicio'),
        button('Actualizar', loadLog, 'btn-small'),
      ),
      logPre,
    ),
  );
  drawStatus(st);
  await Promise.all([drawQr(st), loadLog()]);
  if (st.status !== 'connected' || (st.batch && st.batch.running)) timer = setTimeout(refresh, REFRESH_MS);
}
