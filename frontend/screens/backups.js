// Backups: the automatic copies with "back up now" and a restore of each, the full export with a
// password, and the restore: choose the file, verify it and show its date,
// then confirm.

import { get, post, download, upload, ApiError } from '../api.js';
import { h, screenHeader, button, errorBox, showError } from '../dom.js';
import { bytes, fmtLocalStamp, fmtStamp, plural } from '../format.js';
import { busy, toast, toastError, confirmAction } from '../dialogs.js';
import { buildForm } from '../forms.js';
import { pagedTable } from '../tables.js';

function progressBar() {
  const bar = h('div');
  const el = h(
    'div',
    { class: 'progress', hidden: true, role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' },
    bar,
  );
  el.set = (fraction) => {
    el.hidden = false;
    el.classList.toggle('indeterminate', fraction === null);
    if (fraction !== null) {
      bar.style.width = `${Math.round(fraction * 100)}%`;
      el.setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
    }
  };
  el.done = () => {
    el.hidden = true;
  };
  return el;
}

// The names copies are made under; others in the folder are listed, never restored.
const COPY_NAME = /^kavorin-\d{8}-\d{6}(_\d{2})?\.db$/;

// Restores one automatic copy after saying what it replaces; reloads on success.
async function restoreCopy(b, btn) {
  const ok = await confirmAction({
    title: 'Restaurar copia automática',
    message:
      `Se reemplazarán TODOS los datos actuales por los de la copia del ${fmtLocalStamp(b.modified_at)} ` +
      `(${b.file}): lo que cargaste después de esa hora se pierde. ` +
      'Antes se guarda una copia automática de lo que hay ahora.',
    confirmText: 'Sí, restaurar esta copia',
  });
  if (!ok) return;
  await busy(
    btn,
    async () => {
      try {
        await post('/api/admin/backups/restore', { file: b.file });
        toast(`Copia del ${fmtLocalStamp(b.modified_at)} restaurada. Recargando…`);
        setTimeout(() => location.reload(), 1500);
      } catch (err) {
        toastError(err);
      }
    },
    'Restaurando…',
  );
}

// The automatic copies and how many there are, newest first whatever order
// the folder listed them in.
async function loadCopies() {
  const r = await get('/api/admin/backups');
  const backups = (r.backups || []).slice().sort((a, b) => String(b.modified_at).localeCompare(String(a.modified_at)));
  return { count: r.count, backups };
}

async function copiesPanel() {
  const info = h('span', { class: 'muted' });
  const table = pagedTable({
    pageSize: 15,
    emptyText: 'Todavía no hay copias automáticas.',
    columns: [
      { label: 'Archivo', render: (b) => h('code', null, b.file) },
      { label: 'Fecha', render: (b) => fmtLocalStamp(b.modified_at) },
      { label: 'Tamaño', class: 'num', render: (b) => bytes(b.size_bytes) },
      {
        label: '',
        class: 'actions-cell',
        render: (b) =>
          COPY_NAME.test(b.file)
            ? button('Restaurar', (e) => restoreCopy(b, e.currentTarget), 'btn-small btn-ghost-danger')
            : '',
      },
    ],
  });
  const draw = (r) => {
    info.textContent = `${plural(r.count, 'copia', 'copias')} · se guardan las 7 más nuevas y una por semana de las 4 anteriores`;
    table.update(r.backups);
  };
  const load = async () => draw(await loadCopies());
  const now = h('button', { type: 'button', class: 'btn btn-primary' }, '💾 Respaldar ahora');
  now.addEventListener('click', () =>
    busy(
      now,
      async () => {
        try {
          const r = await post('/api/admin/backup');
          toast(`Copia creada: ${r.file} (${bytes(r.size_bytes)}) ✓`);
          await load();
        } catch (err) {
          toastError(err);
        }
      },
      'Respaldando…',
    ),
  );
  await load();
  return h(
    'section',
    { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', null, 'Copias automáticas'), now),
    h(
      'p',
      { class: 'muted' },
      'Se hace una copia al abrir el programa y todos los días a las 03:00. Sirven en esta computadora.',
    ),
    info,
    table,
  );
}

function exportPanel() {
  const f = buildForm([
    {
      name: 'password',
      label: 'Contraseña del respaldo',
      type: 'password',
      required: true,
      hint: 'De 6 a 128 caracteres. Sin ella el respaldo no se puede abrir: anotala.',
      autocomplete: 'new-password',
    },
    { name: 'repeat', label: 'Repetí la contraseña', type: 'password', required: true, autocomplete: 'new-password' },
  ]);
  const go = h('button', { type: 'submit', class: 'btn btn-primary' }, '⬇️ Descargar respaldo completo');
  const prog = progressBar();
  const status = h('p', { class: 'muted', role: 'status' });
  f.form.append(prog, status, h('div', { class: 'form-actions' }, go));
  f.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(
      go,
      async () => {
        f.setErrors(null);
        const v = f.read();
        if (v.password !== v.repeat) {
          f.setErrors(
            new ApiError(422, 'Las contraseñas no coinciden', [
              { loc: ['body', 'repeat'], msg: 'No coincide con la contraseña' },
            ]),
          );
          return;
        }
        prog.set(null);
        status.textContent = 'Preparando el respaldo…';
        try {
          const r = await download(
            'POST',
            '/api/admin/backup/full-export',
            { password: v.password },
            'Kavorin-Respaldo.kavorinbak',
            (n, total) => {
              if (total) prog.set(n / total);
              status.textContent = `Descargando… ${bytes(n)}${total ? ` de ${bytes(total)}` : ''}`;
            },
          );
          status.textContent = `Listo: ${r.name} (${bytes(r.size)}). Guardalo en un lugar seguro, fuera de esta computadora.`;
          f.inputs.password.value = '';
          f.inputs.repeat.value = '';
        } catch (err) {
          status.textContent = '';
          f.setErrors(err);
        } finally {
          prog.done();
        }
      },
      'Generando…',
    );
  });
  return h(
    'section',
    { class: 'panel' },
    h('h2', null, 'Respaldo completo'),
    h(
      'p',
      { class: 'muted' },
      'Un solo archivo .kavorinbak con todos tus datos, contraseñas de cuentas incluidas, protegido con una contraseña. Sirve para pasar Kavorin a otra computadora.',
    ),
    f.form,
  );
}

// The restore's form: the file, its password, the two buttons and where the
// outcome is shown. `missing()` is an error naming what is not filled in (or
// null), `body()` the upload's body.
function restoreForm() {
  const f = buildForm([
    { name: 'file', label: 'Archivo de respaldo (.kavorinbak)', type: 'file', required: true, full: true },
    { name: 'password', label: 'Contraseña del respaldo', type: 'password', required: true, autocomplete: 'off' },
  ]);
  f.inputs.file.setAttribute('accept', '.kavorinbak,.zip');
  const ui = {
    f,
    verifyBtn: h('button', { type: 'submit', class: 'btn' }, '🔍 Verificar'),
    applyBtn: h('button', { type: 'button', class: 'btn btn-danger', hidden: true }, 'Restaurar este respaldo'),
    verified: h('div', { role: 'status', 'aria-live': 'polite' }),
    prog: progressBar(),
    err: errorBox(),
  };
  f.form.append(ui.err, ui.verified, ui.prog, h('div', { class: 'form-actions' }, ui.verifyBtn, ui.applyBtn));
  ui.missing = () => {
    if (!f.inputs.file.files.length)
      return new ApiError(422, 'Elegí el archivo', [{ loc: ['body', 'file'], msg: 'Elegí el archivo de respaldo' }]);
    if (!f.inputs.password.value)
      return new ApiError(422, 'Falta la contraseña', [
        { loc: ['body', 'password'], msg: 'Escribí la contraseña del respaldo' },
      ]);
    return null;
  };
  ui.body = () => {
    const fd = new FormData();
    fd.append('file', f.inputs.file.files[0]);
    fd.append('password', f.inputs.password.value);
    return fd;
  };
  return ui;
}

// Sends the archive to a restore route with the upload's progress on the bar;
// the server's answer.
function sendArchive(ui, route) {
  ui.prog.set(0);
  return upload(route, ui.body(), (x) => ui.prog.set(x < 1 ? x : null)).finally(() => ui.prog.done());
}

function okNotice(ui, text) {
  ui.verified.replaceChildren(h('div', { class: 'alert alert-ok' }, text));
}

// First step: the server opens the archive with the password and says when it was made.
async function verifyStep(ui) {
  ui.f.setErrors(null);
  showError(ui.err, null);
  const m = ui.missing();
  if (m) {
    ui.f.setErrors(m);
    return null;
  }
  try {
    const manifest = await sendArchive(ui, '/api/admin/restore/verify');
    okNotice(
      ui,
      `✓ Respaldo válido de ${manifest.app || 'Kavorin Pro'}, hecho el ${fmtStamp(manifest.exported_at)}. La contraseña es correcta.`,
    );
    ui.applyBtn.hidden = false;
    ui.applyBtn.focus();
    return manifest;
  } catch (e) {
    showError(ui.err, e);
    return null;
  }
}

// Second step, after saying what it replaces: the swap, then the page reloads.
async function applyStep(ui, manifest) {
  const ok = await confirmAction({
    title: 'Restaurar respaldo',
    message: `Se reemplazarán TODOS los datos actuales por los del respaldo del ${fmtStamp(manifest.exported_at)}. Antes se guarda una copia automática de lo que hay ahora.`,
    confirmText: 'Sí, restaurar',
  });
  if (!ok) return;
  await busy(
    ui.applyBtn,
    async () => {
      ui.verifyBtn.disabled = true;
      showError(ui.err, null);
      try {
        const r = await sendArchive(ui, '/api/admin/restore/apply');
        okNotice(ui, `✓ Restaurado (respaldo del ${fmtStamp(r.exported_at)}). Recargando…`);
        setTimeout(() => location.reload(), 1500);
      } catch (e) {
        showError(ui.err, e);
      } finally {
        ui.verifyBtn.disabled = false;
      }
    },
    'Restaurando…',
  );
}

// Restore from a full backup: verified first, so its date is shown before
// anything changes; a new file or password asks for the check again.
function restorePanel() {
  const ui = restoreForm();
  let manifest = null;
  const reset = () => {
    manifest = null;
    ui.applyBtn.hidden = true;
    ui.verified.replaceChildren();
  };
  ui.f.inputs.file.addEventListener('change', reset);
  ui.f.inputs.password.addEventListener('input', reset);
  ui.f.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(
      ui.verifyBtn,
      async () => {
        reset();
        manifest = await verifyStep(ui);
      },
      'Verificando…',
    );
  });
  ui.applyBtn.addEventListener('click', () => {
    if (manifest) applyStep(ui, manifest);
  });
  return h(
    'section',
    { class: 'panel' },
    h('h2', null, 'Restaurar'),
    h('p', { class: 'muted' }, 'Primero verificá el archivo: se muestra su fecha antes de cambiar nada.'),
    ui.f.form,
  );
}

export default async function backups(root) {
  const copies = await copiesPanel();
  root.append(
    screenHeader('Respaldos', 'Tus datos, a salvo'),
    copies,
    h('div', { class: 'grid-2' }, exportPanel(), restorePanel()),
  );
}
