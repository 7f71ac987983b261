// The per-host state.json shared with the desktop app. The engine creates it and
// owns controlToken and persistenceEnabled; the app rewrites selectedThemeId,
// lastNonNativeThemeId and revision. Members we do not know are kept in place.
import { randomBytes } from 'node:crypto';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { statePathOf } from './hosts.mjs';

const TOKEN_RE = /^[0-9a-f]{64}$/;

export function validRevision(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

/** The parsed state, null when there is none; throws when the file exists but is not a JSON object. */
export async function readState(host, env = process.env) {
  const file = statePathOf(host, env);
  if (!file) return null;
  let text;
  try {
    text = await fs.readFile(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new Error(`Cannot read ${file}: ${err.message}`);
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (err) {
    throw new Error(`State file ${file} is not valid JSON (${err.message}); fix or remove it`);
  }
  if (doc === null) return {};
  if (typeof doc !== 'object' || Array.isArray(doc)) {
    throw new Error(`State file ${file} does not hold a JSON object; fix or remove it`);
  }
  return doc;
}

/** Like readState, but never throws: for readers that only look. */
export async function peekState(host, env = process.env) {
  try {
    return await readState(host, env);
  } catch {
    return null;
  }
}

/**
 * Read, change and atomically replace the state file, creating it when missing.
 * The file always ends up with a valid controlToken, a revision, and mode 600.
 */
export async function updateState(host, change, env = process.env) {
  const file = statePathOf(host, env);
  if (!file) throw new Error('HOME is not set; no place for the skin state');
  const doc = (await readState(host, env)) ?? {};
  if (typeof doc.controlToken !== 'string' || !TOKEN_RE.test(doc.controlToken)) {
    doc.controlToken = randomBytes(32).toString('hex');
  }
  if (!validRevision(doc.revision)) doc.revision = 0;
  if (typeof doc.persistenceEnabled !== 'boolean') doc.persistenceEnabled = true;
  change(doc);
  await writeAtomic(file, JSON.stringify(doc, null, 2) + '\n');
  return doc;
}

/** Record a theme chosen on the skin side; counts the revision up. */
export function selectTheme(doc, themeId) {
  doc.selectedThemeId = themeId;
  doc.lastNonNativeThemeId = themeId;
  doc.revision = doc.revision + 1;
  delete doc.nativeLook;
}

export async function writeAtomic(file, text) {
  const dir = path.dirname(file);
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const tmp = path.join(dir, `${path.basename(file)}.tmp-velmo-engine-${process.pid}`);
  let handle;
  try {
    handle = await fs.open(tmp, 'w', 0o600);
    await handle.writeFile(text, 'utf8');
    await handle.sync();
    await handle.close();
    handle = null;
    await fs.chmod(tmp, 0o600);
    await fs.rename(tmp, file);
  } catch (err) {
    if (handle) await handle.close().catch(() => {});
    await fs.rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
}
