// Putting the skin runtime into host pages and talking to it.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { CdpConnection, listPages } from './cdp.mjs';
import { readThemePicture } from './library.mjs';

const RUNTIME_FILE = fileURLToPath(new URL('../runtime/skin.js', import.meta.url));
let runtimeSource = null;

export function runtimeCode() {
  if (runtimeSource === null) runtimeSource = readFileSync(RUNTIME_FILE, 'utf8').trim();
  return runtimeSource;
}

export function runtimeSize() {
  return Buffer.byteLength(runtimeCode());
}

/** Expression that installs (or reconfigures) the runtime and answers the theme it shows. */
export function bootExpression(config) {
  return `${runtimeCode()}(${JSON.stringify(config)})`;
}

export function pictureExpression(id, mime, base64) {
  return `window.__velmoCodexSkin._picture(${JSON.stringify(id)},${JSON.stringify(mime)},${JSON.stringify(base64)})`;
}

export const TEARDOWN_EXPRESSION =
  '(function(){var a=window.__velmoCodexSkin;return !!(a&&typeof a._teardown==="function"&&a._teardown())})()';

export const PROBE_EXPRESSION =
  '(function(){var a=window.__velmoCodexSkin;return a?{version:a.version,theme:document.documentElement.dataset.velmoCodexSkin||""}:null})()';

export function configFor(host, themes, themeId) {
  return { product: host.id, themes: themes.map((t) => ({ id: t.id, name: t.name })), theme: themeId };
}

/** Pictures as Base64, read once per run. */
export class PictureCache {
  constructor() {
    this.cache = new Map();
  }

  async get(theme) {
    let entry = this.cache.get(theme.id);
    if (!entry) {
      entry = readThemePicture(theme).then((bytes) => bytes.toString('base64'));
      this.cache.set(theme.id, entry);
      entry.catch(() => this.cache.delete(theme.id));
    }
    return { id: theme.id, mime: theme.mime, base64: await entry };
  }
}

/**
 * Skin one page over an open connection: install the runtime, hand over the
 * selected theme's picture first (so it shows at once), then the others.
 * Answers the theme the page shows afterwards.
 */
export async function skinPage(conn, { config, themes, pictures, sessionId, allPictures = true }) {
  const shown = await conn.evaluate(bootExpression(config), { sessionId });
  const selected = themes.find((t) => t.id === config.theme);
  const order = selected ? [selected, ...themes.filter((t) => t !== selected)] : themes;
  for (const theme of allPictures ? order : order.slice(0, 1)) {
    const pic = await pictures.get(theme);
    const ok = await conn.evaluate(pictureExpression(pic.id, pic.mime, pic.base64), { sessionId, awaitPromise: true, timeoutMs: 30000 });
    if (!ok && theme === selected) throw new Error(`The page could not decode the picture of theme ${theme.id}`);
  }
  return shown;
}

/** Run fn(conn, target) on every skinnable page of the port, in parallel; answers the results in target order. */
export async function onEveryPage(port, fn) {
  const pages = await listPages(port);
  if (pages.length === 0) throw new Error(`No page targets on DevTools port ${port}`);
  return Promise.all(pages.map(async (target) => {
    const conn = await CdpConnection.open(target.webSocketDebuggerUrl);
    try {
      return await fn(conn, target);
    } finally {
      conn.close();
    }
  }));
}

/** One-shot injection into every page; throws unless every page shows the theme. */
export async function applyToPages(port, host, themes, themeId) {
  const config = configFor(host, themes, themeId);
  const pictures = new PictureCache();
  const shown = await onEveryPage(port, (conn) => skinPage(conn, { config, themes, pictures }));
  const wrong = shown.filter((s) => s !== themeId);
  if (wrong.length) throw new Error(`Pages did not take theme ${themeId}: ${JSON.stringify(wrong)}`);
  return shown.length;
}

/** What each page shows: [{ version, theme } | null]. */
export async function probePages(port) {
  return onEveryPage(port, (conn) => conn.evaluate(PROBE_EXPRESSION));
}

export async function teardownPages(port) {
  return onEveryPage(port, (conn) => conn.evaluate(TEARDOWN_EXPRESSION));
}
