(function (config) {
  'use strict';
  // Velmo skin runtime. Injected over DevTools into every page of a host app;
  // called as (this function)(config). It must work under a strict
  // Content-Security-Policy such as `default-src 'self'`: no <style> elements,
  // no style attributes in markup, no data:/blob: images. It therefore styles
  // through CSSOM and a constructed stylesheet and paints the picture into a
  // <canvas> from an ImageBitmap decoded in memory.
  var VERSION = '1';
  var NATIVE = '__velmo_native__';
  var AGENT_BINDING = '__velmoSkinAgentCall';
  var KEY_OPACITY = 'velmoCodexSkin:bgOpacity';
  var KEY_ENTRY = 'velmoCodexSkin:entryVisible';
  var KEY_THEME = 'velmoCodexSkin:theme';
  var DEFAULT_OPACITY = 90;
  var SURFACE_ALPHA = 0.62;

  // Document-start injection reaches every frame; the skin belongs to the top one.
  if (window.top !== window) return '';

  var existing = window.__velmoCodexSkin;
  if (existing && existing.version === VERSION && typeof existing._configure === 'function') {
    existing._configure(config || {});
    return existing.getTheme();
  }
  if (existing && typeof existing._teardown === 'function') existing._teardown();

  var doc = document;
  // At document start there may be no <html> element yet; mount() marks it then.
  function mark() {
    var root = doc.documentElement;
    if (!root) return '';
    if (current) root.dataset.velmoCodexSkin = current;
    else delete root.dataset.velmoCodexSkin;
    return root.dataset.velmoCodexSkin || '';
  }
  var themes = {};        // id -> { id, name }
  var pictures = {};      // id -> ImageBitmap | Promise
  var current = '';
  var opacity = DEFAULT_OPACITY;
  var entryVisible = true;
  var layer = null;
  var entry = null;
  var menu = null;
  var sheet = null;
  var observer = null;
  var scanTimer = 0;
  var surfaces = new Map(); // element -> original inline background-color and priority
  var listeners = [];
  var torn = false;

  function store(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* opaque origin */ }
  }
  function load(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function isOpacity(n) {
    return typeof n === 'number' && Math.floor(n) === n && n >= 0 && n <= 100;
  }
  function listen(target, type, fn, opts) {
    target.addEventListener(type, fn, opts);
    listeners.push([target, type, fn, opts]);
  }
  function tellAgent(message) {
    var call = window[AGENT_BINDING];
    if (typeof call !== 'function') return false;
    try { call(JSON.stringify(message)); return true; } catch (e) { return false; }
  }

  // ---- picture layer -------------------------------------------------------
  function ensureLayer() {
    if (layer || !doc.body) return layer;
    layer = doc.createElement('canvas');
    layer.id = 'velmo-skin-layer';
    layer.setAttribute('aria-hidden', 'true');
    var s = layer.style;
    s.setProperty('position', 'fixed', 'important');
    s.setProperty('inset', '0', 'important');
    s.setProperty('width', '100vw', 'important');
    s.setProperty('height', '100vh', 'important');
    s.setProperty('z-index', '-2147483647', 'important');
    s.setProperty('pointer-events', 'none', 'important');
    s.setProperty('display', 'block', 'important');
    doc.body.appendChild(layer);
    return layer;
  }

  function draw() {
    var bitmap = pictures[current];
    if (!layer) return;
    if (!current || current === NATIVE || !bitmap || typeof bitmap.then === 'function') {
      layer.style.setProperty('visibility', 'hidden', 'important');
      return;
    }
    var ratio = window.devicePixelRatio || 1;
    var w = Math.max(1, Math.round(window.innerWidth * ratio));
    var h = Math.max(1, Math.round(window.innerHeight * ratio));
    if (layer.width !== w) layer.width = w;
    if (layer.height !== h) layer.height = h;
    var ctx = layer.getContext('2d');
    // Cover the window, centred, keeping the picture's proportions.
    var scale = Math.max(w / bitmap.width, h / bitmap.height);
    var dw = bitmap.width * scale;
    var dh = bitmap.height * scale;
    ctx.clearRect(0, 0, w, h);
    ctx.drawImage(bitmap, (w - dw) / 2, (h - dh) / 2, dw, dh);
    layer.style.setProperty('opacity', String(opacity / 100), 'important');
    layer.style.setProperty('visibility', 'visible', 'important');
  }

  function decode(id, mime, base64) {
    var bin = atob(base64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    var pending = createImageBitmap(new Blob([bytes], { type: mime })).then(function (bitmap) {
      if (torn) { bitmap.close(); return; }
      pictures[id] = bitmap;
      if (id === current) draw();
    }, function () {
      if (pictures[id] === pending) delete pictures[id];
    });
    pictures[id] = pending;
    return pending;
  }

  // ---- readable surfaces ---------------------------------------------------
  // The host's large opaque panels would hide the picture; they keep their own
  // colour but become translucent, so text keeps the contrast the host chose.
  function parseColor(text) {
    var m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
    if (!m) return null;
    return { r: m[1], g: m[2], b: m[3], a: m[4] === undefined ? 1 : Number(m[4]) };
  }

  function ownNode(el) {
    return el === layer || el === entry || el === menu || (entry && entry.contains(el)) || (menu && menu.contains(el));
  }

  function scanSurfaces() {
    scanTimer = 0;
    if (torn || !doc.body || !current || current === NATIVE) return;
    var minArea = window.innerWidth * window.innerHeight * 0.12;
    var all = doc.body.getElementsByTagName('*');
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (surfaces.has(el) || ownNode(el)) continue;
      var rect = el.getBoundingClientRect();
      if (rect.width * rect.height < minArea) continue;
      var color = parseColor(getComputedStyle(el).backgroundColor);
      if (!color || color.a === 0) continue;
      surfaces.set(el, [el.style.getPropertyValue('background-color'), el.style.getPropertyPriority('background-color')]);
      el.setAttribute('data-velmo-surface', '');
      el.style.setProperty('background-color',
        'rgba(' + color.r + ',' + color.g + ',' + color.b + ',' + Math.min(color.a, SURFACE_ALPHA) + ')', 'important');
    }
  }

  function scheduleScan() {
    if (!scanTimer && !torn) scanTimer = setTimeout(scanSurfaces, 250);
  }

  function releaseSurfaces() {
    surfaces.forEach(function (orig, el) {
      el.style.removeProperty('background-color');
      if (orig[0]) el.style.setProperty('background-color', orig[0], orig[1]);
      el.removeAttribute('data-velmo-surface');
    });
    surfaces.clear();
  }

  function ensureSheet() {
    if (sheet || typeof CSSStyleSheet !== 'function') return;
    try {
      sheet = new CSSStyleSheet();
      sheet.replaceSync(
        'html[data-velmo-codex-skin]:not([data-velmo-codex-skin="' + NATIVE + '"]),' +
        'html[data-velmo-codex-skin]:not([data-velmo-codex-skin="' + NATIVE + '"]) body{background:transparent!important}' +
        '[data-velmo-surface]{-webkit-backdrop-filter:blur(10px);backdrop-filter:blur(10px)}'
      );
      doc.adoptedStyleSheets = doc.adoptedStyleSheets.concat([sheet]);
    } catch (e) { sheet = null; }
  }

  // ---- theme entry ---------------------------------------------------------
  function styleAll(el, props) {
    for (var k in props) el.style.setProperty(k, props[k], 'important');
  }

  function ensureEntry() {
    if (entry || !doc.body) return;
    entry = doc.createElement('button');
    entry.type = 'button';
    entry.id = 'velmo-skin-entry';
    entry.title = '切换主题';
    entry.textContent = '皮';
    styleAll(entry, {
      position: 'fixed', right: '18px', bottom: '96px', width: '36px', height: '36px',
      'border-radius': '18px', border: '1px solid rgba(255,255,255,.6)', padding: '0',
      background: 'linear-gradient(135deg,#7a5cff,#ff7ab6)', color: '#fff', 'font-size': '14px',
      'font-weight': '600', cursor: 'pointer', 'z-index': '2147483600',
      'box-shadow': '0 4px 14px rgba(0,0,0,.25)', display: entryVisible ? 'block' : 'none'
    });
    entry.addEventListener('click', function (event) {
      event.stopPropagation();
      toggleMenu();
    });
    menu = doc.createElement('div');
    menu.id = 'velmo-skin-menu';
    menu.setAttribute('role', 'menu');
    styleAll(menu, {
      position: 'fixed', right: '18px', bottom: '140px', 'min-width': '160px', 'max-height': '50vh',
      overflow: 'auto', padding: '6px', 'border-radius': '10px', background: 'rgba(255,255,255,.96)',
      color: '#1f2328', 'font-size': '13px', 'box-shadow': '0 8px 28px rgba(0,0,0,.22)',
      'z-index': '2147483601', display: 'none'
    });
    doc.body.appendChild(entry);
    doc.body.appendChild(menu);
    listen(doc, 'click', function (event) {
      if (menu && !menu.contains(event.target)) menu.style.setProperty('display', 'none', 'important');
    }, true);
  }

  function renderMenu() {
    if (!menu) return;
    while (menu.firstChild) menu.removeChild(menu.firstChild);
    var list = Object.keys(themes).map(function (id) { return themes[id]; });
    list.push({ id: NATIVE, name: '原生界面' });
    list.forEach(function (theme) {
      var item = doc.createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'menuitem');
      item.setAttribute('data-theme-id', theme.id);
      item.textContent = (theme.id === current ? '✓ ' : '') + theme.name;
      styleAll(item, {
        display: 'block', width: '100%', 'text-align': 'left', padding: '6px 10px', border: '0',
        'border-radius': '6px', background: theme.id === current ? 'rgba(122,92,255,.14)' : 'transparent',
        color: 'inherit', font: 'inherit', cursor: 'pointer'
      });
      item.addEventListener('click', function (event) {
        event.stopPropagation();
        api.setTheme(theme.id);
        tellAgent({ type: 'select', id: theme.id });
        menu.style.setProperty('display', 'none', 'important');
      });
      menu.appendChild(item);
    });
  }

  function toggleMenu() {
    var open = menu.style.getPropertyValue('display') !== 'none';
    if (!open) renderMenu();
    menu.style.setProperty('display', open ? 'none' : 'block', 'important');
  }

  function showEntry() {
    if (entry) entry.style.setProperty('display', entryVisible ? 'block' : 'none', 'important');
    if (menu && !entryVisible) menu.style.setProperty('display', 'none', 'important');
  }

  // ---- wiring --------------------------------------------------------------
  function mount() {
    if (torn || !doc.body) return;
    mark();
    ensureSheet();
    ensureLayer();
    ensureEntry();
    showEntry();
    draw();
    scheduleScan();
    if (!observer && typeof MutationObserver === 'function') {
      observer = new MutationObserver(function (records) {
        for (var i = 0; i < records.length; i++) {
          if (!ownNode(records[i].target)) { scheduleScan(); return; }
        }
      });
      observer.observe(doc.body, { childList: true, subtree: true });
    }
  }

  function applyTheme(id) {
    current = id;
    mark();
    if (id === NATIVE) releaseSurfaces();
    else if (!pictures[id]) tellAgent({ type: 'need', id: id });
    draw();
    scheduleScan();
    if (menu && menu.style.getPropertyValue('display') !== 'none') renderMenu();
  }

  var api = {
    version: VERSION,
    setTheme: function (id) {
      if (typeof id !== 'string' || !(id === NATIVE || /^[a-z0-9-]+$/.test(id))) {
        throw new TypeError('invalid theme id: ' + id);
      }
      // A theme this page has not been told about can only be shown when the
      // skin agent is there to hand over its picture.
      if (id !== NATIVE && !themes[id] && typeof window[AGENT_BINDING] !== 'function') {
        throw new Error('theme not installed in this page: ' + id);
      }
      if (!themes[id] && id !== NATIVE) themes[id] = { id: id, name: id };
      applyTheme(id);
      store(KEY_THEME, id);
      return mark();
    },
    getTheme: function () { return current; },
    listThemes: function () { return Object.keys(themes).map(function (k) { return themes[k]; }); },
    getEntryVisible: function () { return entryVisible; },
    setEntryVisible: function (visible) {
      entryVisible = visible !== false;
      store(KEY_ENTRY, entryVisible ? '1' : '0');
      showEntry();
      return entryVisible;
    },
    _configure: function (cfg) {
      if (Array.isArray(cfg.themes)) {
        cfg.themes.forEach(function (t) {
          if (t && typeof t.id === 'string') themes[t.id] = { id: t.id, name: String(t.name || t.id) };
        });
      }
      if (isOpacity(cfg.opacity) && !isOpacity(readStoredOpacity())) opacity = cfg.opacity;
      if (typeof cfg.theme === 'string' && cfg.theme) api.setTheme(cfg.theme);
      return current;
    },
    _picture: function (id, mime, base64) {
      if (pictures[id] && typeof pictures[id].close === 'function') pictures[id].close();
      return decode(id, mime, base64).then(function () { return !!pictures[id] && typeof pictures[id].then !== 'function'; });
    },
    _hasPicture: function (id) { return !!pictures[id] && typeof pictures[id].then !== 'function'; },
    _teardown: function () {
      torn = true;
      if (scanTimer) clearTimeout(scanTimer);
      if (observer) observer.disconnect();
      releaseSurfaces();
      listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2], l[3]); });
      [layer, entry, menu].forEach(function (el) { if (el && el.parentNode) el.parentNode.removeChild(el); });
      if (sheet) doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter(function (s) { return s !== sheet; });
      Object.keys(pictures).forEach(function (k) { if (pictures[k] && pictures[k].close) pictures[k].close(); });
      current = '';
      mark();
      if (window.__velmoCodexSkin === api) delete window.__velmoCodexSkin;
      if (window.__velmoBgOpacity === opacityApi) delete window.__velmoBgOpacity;
      return true;
    }
  };

  function readStoredOpacity() {
    var raw = load(KEY_OPACITY);
    return raw === null || !/^\d{1,3}$/.test(raw) ? null : Number(raw);
  }

  function useOpacity(value) {
    if (!isOpacity(value)) throw new RangeError('opacity must be an integer from 0 to 100: ' + value);
    opacity = value;
    if (layer) layer.style.setProperty('opacity', String(opacity / 100), 'important');
    return opacity;
  }

  var opacityApi = {
    get: function () { return opacity; },
    set: function (value) {
      useOpacity(value);
      store(KEY_OPACITY, String(value));
      return opacity;
    },
    preview: function (value) { return useOpacity(value); }
  };

  var storedOpacity = readStoredOpacity();
  if (isOpacity(storedOpacity)) opacity = storedOpacity;
  var storedEntry = load(KEY_ENTRY);
  if (storedEntry === '0' || storedEntry === '1') entryVisible = storedEntry === '1';
  else if (config && typeof config.entryVisible === 'boolean') entryVisible = config.entryVisible;

  Object.defineProperty(window, '__velmoCodexSkin', { value: api, configurable: true, writable: true });
  Object.defineProperty(window, '__velmoBgOpacity', { value: opacityApi, configurable: true, writable: true });

  // Other windows of the same host follow a persisted change made in one of them.
  listen(window, 'storage', function (event) {
    if (event.key === KEY_OPACITY && isOpacity(readStoredOpacity())) useOpacity(readStoredOpacity());
    else if (event.key === KEY_ENTRY && (event.newValue === '0' || event.newValue === '1')) {
      entryVisible = event.newValue === '1';
      showEntry();
    } else if (event.key === KEY_THEME && event.newValue && event.newValue !== current) {
      try { api.setTheme(event.newValue); } catch (e) { /* unknown here */ }
    }
  });
  listen(window, 'resize', function () { draw(); scheduleScan(); });

  api._configure(config || {});
  if (doc.body) mount();
  else listen(doc, 'DOMContentLoaded', mount);
  return current;
})
