// Service logos: a catalogue icon "logo:<key>" is drawn as a round badge in
// the service's colour with a short label (initials, no brand artwork); any
// other icon is an emoji and is shown as it is. Loaded as a plain script so
// that it is ready before the modules run: globalThis.KavorinLogos.
(function () {
  'use strict';

  // Short labels for the catalogue's keys; a key not listed gets the
  // initials of its own letters.
  var LABELS = {
    netflix: 'N',
    disneyplus: 'D+',
    max: 'MAX',
    primevideo: 'PV',
    appletv: 'tv',
    paramount: 'P+',
    crunchyroll: 'CR',
    vix: 'ViX',
    mubi: 'MU',
    dgo: 'DGO',
    viki: 'Vk',
    wetv: 'WE',
    iqiyi: 'iQ',
    kocowa: 'KO',
    spotify: 'S',
    youtube: 'YT',
    ytmusic: 'YM',
    applemusic: 'AM',
    deezer: 'DZ',
    tidal: 'TI',
    amazonmusic: 'aM',
    xbox: 'X',
    psplus: 'PS',
    nintendo: 'NS',
    eaplay: 'EA',
    ubisoft: 'U+',
    geforcenow: 'GF',
    chatgpt: 'GPT',
    claude: 'C',
    gemini: 'G',
    copilot: 'CP',
    midjourney: 'MJ',
    perplexity: 'PX',
    m365: '365',
    googleone: '1',
    icloud: 'iC',
    dropbox: 'DB',
    canva: 'Ca',
    adobe: 'Ad',
    capcut: 'CC',
    audible: 'Au',
    nordvpn: 'NV',
    expressvpn: 'EV',
    surfshark: 'SS',
    duolingo: 'Du',
    duolingomax: 'DM',
    platzi: 'Pz',
    coursera: 'Co',
    babbel: 'Bb',
    dazn: 'DZN',
    f1tv: 'F1',
    tntsports: 'TNT',
    telegram: 'TG',
    discord: 'Dc',
    linkedin: 'in',
    twitch: 'Tw',
    xpremium: 'X',
  };

  function labelFor(key) {
    if (LABELS[key]) return LABELS[key];
    var letters = String(key).replace(/[^a-z0-9]/gi, '');
    return (letters.slice(0, 2) || '?').toUpperCase();
  }

  // Black or white text, whichever reads better on `color`.
  function textColor(color) {
    var m = /^#?([0-9a-f]{6})$/i.exec(String(color || '').trim());
    if (!m) return '#fff';
    var n = parseInt(m[1], 16);
    var r = (n >> 16) & 255,
      g = (n >> 8) & 255,
      b = n & 255;
    var lum = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    return lum > 0.6 ? '#111' : '#fff';
  }

  function isLogo(icon) {
    return typeof icon === 'string' && icon.indexOf('logo:') === 0;
  }

  // An element for a service's icon: the badge for a logo key, else the emoji.
  function badge(icon, color, size) {
    size = size || 28;
    var el = document.createElement('span');
    el.className = 'logo-badge';
    el.style.width = size + 'px';
    el.style.height = size + 'px';
    el.setAttribute('aria-hidden', 'true');
    if (isLogo(icon)) {
      var label = labelFor(icon.slice(5).toLowerCase());
      el.textContent = label;
      el.style.background = color || '#6366f1';
      el.style.color = textColor(color);
      el.style.fontSize = Math.round(size * (label.length > 2 ? 0.32 : 0.42)) + 'px';
    } else {
      el.classList.add('logo-emoji');
      el.textContent = icon || '📺';
      el.style.fontSize = Math.round(size * 0.7) + 'px';
      el.style.background = 'transparent';
      el.style.boxShadow = 'inset 0 0 0 2px ' + (color || '#6366f1');
    }
    return el;
  }

  globalThis.KavorinLogos = { badge: badge, labelFor: labelFor, isLogo: isLogo, keys: Object.keys(LABELS) };
})();
