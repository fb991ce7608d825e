// Service catalogue: each service's logo badge or emoji, colour and default
// price; create, edit and delete.

import { get, post, put, del } from '../api.js';
import { h, screenHeader, button, serviceBadge } from '../dom.js';
import { money, plural, getCurrency } from '../format.js';
import { confirmAction, toast, toastError, deleteWithUndo } from '../dialogs.js';
import { formDialog } from '../forms.js';

async function editService(svc) {
  const s = svc || {};
  const preview = h('span', { class: 'svc' });
  const drawPreview = (inputs) => {
    preview.replaceChildren(
      serviceBadge(inputs.icon.value || '📺', inputs.color_text.value || '#6366f1', 36),
      h('span', { class: 'muted' }, 'Así se verá'),
    );
  };
  const fields = [
    { name: 'name', label: 'Nombre', required: true, full: true },
    {
      name: 'icon',
      label: 'Ícono',
      hint: 'Un emoji (📺 🎵 🎮) o «logo:» y una clave del catálogo, como logo:netflix.',
      list: 'logo-keys',
      onInput: (_i, inputs) => drawPreview(inputs),
    },
    {
      name: 'color',
      label: 'Color',
      type: 'color',
      onInput: (input, inputs) => {
        inputs.color_text.value = input.value;
        drawPreview(inputs);
      },
    },
    {
      name: 'color_text',
      label: 'Código del color',
      placeholder: '#6366f1',
      onInput: (input, inputs) => {
        if (/^#[0-9a-f]{6}$/i.test(input.value)) inputs.color.value = input.value;
        drawPreview(inputs);
      },
    },
    { name: 'default_price', label: `Precio sugerido (${getCurrency()})`, type: 'money' },
    { name: 'description', label: 'Descripción', type: 'textarea', rows: 2 },
  ];
  const color = s.color || '#6366f1';
  const values = {
    name: s.name,
    icon: s.icon ?? '📺',
    color: /^#[0-9a-f]{6}$/i.test(color) ? color : '#6366f1',
    color_text: color,
    default_price: s.default_price ?? 0,
    description: s.description,
  };
  const done = formDialog({
    title: svc ? `Editar ${svc.name}` : 'Nuevo servicio',
    fields,
    values,
    extra: h(
      'div',
      { style: 'margin-top:10px' },
      preview,
      h(
        'datalist',
        { id: 'logo-keys' },
        globalThis.KavorinLogos.keys.map((k) => h('option', { value: `logo:${k}` })),
      ),
    ),
    submitText: svc ? 'Guardar cambios' : 'Crear servicio',
    onSubmit: (v) => {
      const body = {
        name: v.name,
        icon: v.icon,
        color: v.color_text || v.color,
        description: v.description,
        default_price: v.default_price ?? 0,
      };
      return svc ? put(`/api/services/${svc.id}`, body) : post('/api/services', body);
    },
  });
  const dlg = document.querySelector('dialog.dialog:last-of-type');
  if (dlg) {
    const inputs = Object.fromEntries([...dlg.querySelectorAll('[name]')].map((el) => [el.name, el]));
    drawPreview(inputs);
  }
  return done;
}

export default async function services(root, ctx) {
  const focusId = ctx.query.id ? Number(ctx.query.id) : null;
  const grid = h('div', { class: 'svc-grid' });
  const filter = h('input', { type: 'search', placeholder: 'Filtrar servicios…', 'aria-label': 'Filtrar servicios' });
  const count = h('span', { class: 'muted' });
  let all = [];

  function draw() {
    const q = filter.value.trim().toLowerCase();
    const rows = q ? all.filter((s) => s.name.toLowerCase().includes(q)) : all;
    count.textContent = plural(rows.length, 'servicio', 'servicios');
    grid.replaceChildren(
      ...rows.map((s) =>
        h(
          'div',
          { class: `svc-card${s.id === focusId ? ' highlight' : ''}`, id: `svc-${s.id}` },
          serviceBadge(s.icon, s.color, 40),
          h(
            'div',
            { class: 'grow' },
            h('div', { class: 'name', title: s.name }, s.name),
            h(
              'div',
              { class: 'sub' },
              `${s.default_price ? money(s.default_price) : 'sin precio'} · ${s.active_count} activas de ${s.total_count}`,
            ),
            h(
              'div',
              { class: 'sub' },
              h('span', { class: 'swatch', style: `background:${s.color}`, title: 'Color del servicio' }),
            ),
          ),
          h(
            'div',
            null,
            h(
              'button',
              {
                type: 'button',
                class: 'icon-btn',
                'aria-label': `Editar ${s.name}`,
                title: 'Editar',
                onclick: async () => {
                  if (await editService(s)) {
                    toast('Servicio actualizado');
                    load();
                  }
                },
              },
              '✏️',
            ),
            h(
              'button',
              {
                type: 'button',
                class: 'icon-btn',
                'aria-label': `Eliminar ${s.name}`,
                title: 'Eliminar',
                onclick: async (e) => {
                  const card = e.currentTarget.closest('.svc-card');
                  const ok = await confirmAction({
                    title: 'Eliminar servicio',
                    message: s.total_count
                      ? `${s.name} tiene ${plural(s.total_count, 'suscripción', 'suscripciones')}: no se puede eliminar mientras existan.`
                      : `Se eliminará el servicio ${s.name} del catálogo.`,
                    confirmText: 'Eliminar',
                  });
                  if (!ok || s.total_count) return;
                  deleteWithUndo({
                    message: `Servicio ${s.name} eliminado.`,
                    hide: () => {
                      if (card) card.hidden = true;
                    },
                    restore: () => {
                      if (card) card.hidden = false;
                    },
                    run: async () => {
                      await del(`/api/services/${s.id}`);
                      load();
                    },
                  });
                },
              },
              '🗑️',
            ),
          ),
        ),
      ),
    );
  }

  async function load() {
    all = await get('/api/services');
    draw();
    if (focusId) {
      const el = grid.querySelector(`#svc-${focusId}`);
      if (el) setTimeout(() => el.scrollIntoView({ block: 'center' }), 50);
    }
  }

  filter.addEventListener('input', draw);
  root.append(
    screenHeader(
      'Servicios',
      'El catálogo de lo que revendés',
      button(
        '+ Nuevo servicio',
        async () => {
          if (await editService(null)) {
            toast('Servicio creado');
            load();
          }
        },
        'btn-primary',
      ),
    ),
    h('div', { class: 'toolbar' }, filter, count),
    grid,
  );
  await load();
}
