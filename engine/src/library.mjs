// The user's theme library: one directory per theme holding theme.json and the
// hero picture. Themes are data only; nothing from a theme is ever executed.
import { createHash, randomBytes } from 'node:crypto';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { libraryDir } from './hosts.mjs';

export const THEME_ID_RE = /^[a-z0-9-]+$/;
export const MAX_PICTURE_BYTES = 12 * 1024 * 1024;
const MAX_MANIFEST_BYTES = 256 * 1024;
const MAX_NAME_CHARS = 80;
const HERO_NAME_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;

const KINDS = {
  png: { mime: 'image/png', ext: 'png' },
  jpeg: { mime: 'image/jpeg', ext: 'jpg' },
  webp: { mime: 'image/webp', ext: 'webp' },
};

export function isThemeId(id) {
  return typeof id === 'string' && THEME_ID_RE.test(id);
}

/** The picture kind by its leading bytes, or null. */
export function sniffPicture(bytes) {
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return KINDS.png;
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return KINDS.jpeg;
  if (bytes.length >= 12 && bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WEBP') return KINDS.webp;
  return null;
}

async function readLimited(file, limit, what) {
  let stat;
  try {
    stat = await fs.stat(file);
  } catch (err) {
    throw new Error(`Cannot read ${what} ${file}: ${err.message}`);
  }
  if (!stat.isFile()) throw new Error(`${what} ${file} is not a file`);
  if (stat.size > limit) throw new Error(`${what} ${file} is too large (${stat.size} bytes, limit ${limit})`);
  return fs.readFile(file);
}

/** Read and check a picture file; answers its bytes and kind. */
export async function readPicture(file) {
  const bytes = await readLimited(file, MAX_PICTURE_BYTES, 'Picture');
  const kind = sniffPicture(bytes);
  if (!kind) throw new Error(`Picture ${file} is not a PNG, JPEG or WebP image`);
  return { bytes, kind };
}

function requireLibrary(env) {
  const dir = libraryDir(env);
  if (!dir) throw new Error('HOME is not set; no place for the theme library');
  return dir;
}

export async function listThemes(env = process.env) {
  const dir = libraryDir(env);
  if (!dir) return [];
  let names;
  try {
    names = await fs.readdir(dir);
  } catch {
    return [];
  }
  const themes = [];
  for (const name of names.sort()) {
    if (!isThemeId(name)) continue;
    const theme = await loadTheme(name, env);
    if (theme) themes.push(theme);
  }
  return themes;
}

/** A theme's record with the path of its picture, or null when it is not installed. */
export async function loadTheme(id, env = process.env) {
  if (!isThemeId(id)) return null;
  const dir = path.join(requireLibrary(env), id);
  try {
    const meta = JSON.parse(await fs.readFile(path.join(dir, 'theme.json'), 'utf8'));
    if (meta.id !== id || typeof meta.hero !== 'string' || !HERO_NAME_RE.test(meta.hero)) return null;
    const kind = Object.values(KINDS).find((k) => k.mime === meta.mime);
    if (!kind) return null;
    return { id, name: String(meta.name || id), mime: kind.mime, picture: path.join(dir, meta.hero), meta };
  } catch {
    return null;
  }
}

export async function readThemePicture(theme) {
  return fs.readFile(theme.picture);
}

/** Replace (or create) a theme directory in one rename, so readers never see half a theme. */
async function installDir(id, files, env) {
  const lib = requireLibrary(env);
  await fs.mkdir(lib, { recursive: true });
  const suffix = `${process.pid}-${randomBytes(4).toString('hex')}`;
  const tmp = path.join(lib, `.tmp-${id}-${suffix}`);
  const old = path.join(lib, `.old-${id}-${suffix}`);
  const target = path.join(lib, id);
  await fs.mkdir(tmp);
  try {
    for (const [name, data] of Object.entries(files)) await fs.writeFile(path.join(tmp, name), data);
    let moved = false;
    try {
      await fs.rename(target, old);
      moved = true;
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    try {
      await fs.rename(tmp, target);
    } catch (err) {
      if (moved) await fs.rename(old, target).catch(() => {});
      throw err;
    }
    if (moved) await fs.rm(old, { recursive: true, force: true });
  } finally {
    await fs.rm(tmp, { recursive: true, force: true }).catch(() => {});
  }
}

function themeRecord(id, name, kind, bytes, extra) {
  return {
    id,
    name,
    hero: `hero.${kind.ext}`,
    mime: kind.mime,
    sha256: createHash('sha256').update(bytes).digest('hex'),
    ...extra,
  };
}

/** An id by the theme id rule from a display name; names without ASCII letters fall back to a digest. */
export function idFromName(name, bytes) {
  const slug = name
    .normalize('NFKD')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40)
    .replace(/-+$/, '');
  const tail = slug || createHash('sha256').update(name).update(bytes).digest('hex').slice(0, 10);
  return `custom-${tail}`;
}

function checkName(raw, what) {
  if (typeof raw !== 'string' || !raw.trim()) throw new Error(`${what} must not be empty`);
  const name = raw.trim();
  if ([...name].length > MAX_NAME_CHARS) throw new Error(`${what} is longer than ${MAX_NAME_CHARS} characters`);
  return name;
}

export async function createTheme(imageFile, rawName, env = process.env) {
  const name = checkName(rawName, 'Theme name');
  const { bytes, kind } = await readPicture(imageFile);
  const base = idFromName(name, bytes);
  let id = base;
  for (let n = 2; await loadTheme(id, env); n++) id = `${base}-${n}`;
  const record = themeRecord(id, name, kind, bytes, { source: 'custom', createdAt: new Date().toISOString() });
  await installDir(id, { 'theme.json': JSON.stringify(record, null, 2) + '\n', [record.hero]: bytes }, env);
  return record;
}

/** Check a downloaded manifest: a JSON object with an id by the rule, a name, and a plain hero file name. */
export function checkManifest(text) {
  let manifest;
  try {
    manifest = JSON.parse(text);
  } catch (err) {
    throw new Error(`Manifest is not valid JSON: ${err.message}`);
  }
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) throw new Error('Manifest must be a JSON object');
  if (!isThemeId(manifest.id)) throw new Error(`Manifest id is not a valid theme id (a-z, 0-9, "-"): ${JSON.stringify(manifest.id)}`);
  const name = checkName(manifest.name, 'Manifest name');
  if (manifest.hero !== undefined && (typeof manifest.hero !== 'string' || !HERO_NAME_RE.test(manifest.hero))) {
    throw new Error(`Manifest hero is not a plain file name: ${JSON.stringify(manifest.hero)}`);
  }
  return { manifest, id: manifest.id, name };
}

export async function remoteInstall(manifestFile, imageFile, env = process.env) {
  const text = (await readLimited(manifestFile, MAX_MANIFEST_BYTES, 'Manifest')).toString('utf8');
  const { manifest, id, name } = checkManifest(text);
  const { bytes, kind } = await readPicture(imageFile);
  const record = themeRecord(id, name, kind, bytes, { source: 'cloud' });
  const manifestText = JSON.stringify(manifest, null, 2) + '\n';
  const installed = await loadTheme(id, env);
  if (installed && installed.meta.sha256 === record.sha256 && installed.meta.mime === record.mime && installed.name === name) {
    const old = await fs.readFile(path.join(path.dirname(installed.picture), 'manifest.json'), 'utf8').catch(() => null);
    if (old === manifestText) return { id, skipped: true };
  }
  await installDir(id, {
    'theme.json': JSON.stringify({ ...record, installedAt: new Date().toISOString() }, null, 2) + '\n',
    'manifest.json': manifestText,
    [record.hero]: bytes,
  }, env);
  return { id, skipped: false };
}
