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

function restorePanel() {
  const f = buildForm([
    { name: 'file', label: 'Archivo de respaldo (.kavorinbak)', type: 'file', required: true, full: true },
    { name: 'password', label: 'Contraseña del respaldo', type: 'password', required: true, autocomplete: 'off' },
  ]);
  f.inputs.file.setAttribute('accept', '.kavorinbak,.zip');
  const verifyBtn = h('button', { type: 'submit', class: 'btn' }, '🔍 Verificar');
  const applyBtn = h('button', { type: 'button', class: 'btn btn-danger', hidden: true }, 'Restaurar este respaldo');
  const verified = h('div', { role: 'status', 'aria-live': 'polite' });
  const prog = progressBar();
  const err = errorBox();
  let manifest = null;
  const reset = () => {
    manifest = null;
    applyBtn.hidden = true;
    verified.replaceChildren();
  };
  f.inputs.file.addEventListener('change', reset);
  f.inputs.password.addEventListener('input', reset);
  f.form.append(err, verified, prog, h('div', { class: 'form-actions' }, verifyBtn, applyBtn));

  const formData = () => {
    const fd = new FormData();
    fd.append('file', f.inputs.file.files[0]);
    fd.append('password', f.inputs.password.value);
    return fd;
  };
  const missing = () => {
    if (!f.inputs.file.files.length)
      return new ApiError(422, 'Elegí el archivo', [{ loc: ['body', 'file'], msg: 'Elegí el archivo de respaldo' }]);
    if (!f.inputs.password.value)
      return new ApiError(422, 'Falta la contraseña', [
        { loc: ['body', 'password'], msg: 'Escribí la contraseña del respaldo' },
      ]);
    return null;
  };

  f.form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(
      verifyBtn,
      async () => {
        f.setErrors(null);
        showError(err, null);
        reset();
        const m = missing();
        if (m) return f.setErrors(m);
        prog.set(0);
        try {
          manifest = await upload('/api/admin/restore/verify', formData(), (x) => prog.set(x < 1 ? x : null));
          verified.replaceChildren(
            h(
              'div',
              { class: 'alert alert-ok' },
              `✓ Respaldo válido de ${manifest.app || 'Kavorin Pro'}, hecho el ${fmtStamp(manifest.exported_at)}. La contraseña es correcta.`,
            ),
          );
          applyBtn.hidden = false;
          applyBtn.focus();
        } catch (e2) {
          showError(err, e2);
        } finally {
          prog.done();
        }
      },
      'Verificando…',
    );
  });

  applyBtn.addEventListener('click', async () => {
    if (!manifest) return;
    const ok = await confirmAction({
      title: 'Restaurar respaldo',
      message: `Se reemplazarán TODOS los datos actuales por los del respaldo del ${fmtStamp(manifest.exported_at)}. Antes se guarda una copia automática de lo que hay ahora.`,
      confirmText: 'Sí, restaurar',
    });
    if (!ok) return;
    await busy(
      applyBtn,
      async () => {
        verifyBtn.disabled = true;
        showError(err, null);
        prog.set(0);
        try {
          const r = await upload('/api/admin/restore/apply', formData(), (x) => prog.set(x < 1 ? x : null));
          verified.replaceChildren(
            h(
              'div',
              { class: 'alert alert-ok' },
              `✓ Restaurado (respaldo del ${fmtStamp(r.exported_at)}). Recargando…`,
            ),
          );
          setTimeout(() => location.reload(), 1500);
        } catch (e2) {
          showError(err, e2);
        } finally {
          prog.done();
          verifyBtn.disabled = false;
        }
      },
      'Restaurando…',
    );
  });

  return h(
    'section',
    { class: 'panel' },
    h('h2', null, 'Restaurar'),
    h('p', { class: 'muted' }, 'Primero verificá el archivo: se muestra su fecha antes de cambiar nada.'),
    f.form,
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
