// The service's catalogue: generated themes with real pictures. Drawing and
// encoding 120 pictures takes a while, so the files are made once and kept in
// a cache directory; a later start only reads them.
//
// Pictures are drawn here as raw pixels and encoded by libvips' command-line
// tools (`vipsthumbnail`, Debian's libvips-tools), which the project already
// installs for its own thumbnail code: WebP for previews and most heroes,
// PNG and JPEG for a few heroes, so every hero format the engine takes occurs.

import { execFile } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, promises as fs } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { drawLandscape, drawModules, hex, palette, ppm } from './draw.mjs'

const run = promisify(execFile)

/** Bump when the pictures or the catalogue change, so old caches are not reused. */
const SEED_VERSION = 1
export const HERO_SIZE = { width: 1280, height: 800 }
export const PREVIEW_SIZE = { width: 480, height: 300 }

export const DEFAULT_CACHE_DIR = fileURLToPath(new URL('../.cache/', import.meta.url))

const ADJECTIVES = [
  ['晨雾', 'misty'],
  ['星夜', 'starry'],
  ['琥珀', 'amber'],
  ['青岚', 'azure'],
  ['落日', 'sunset'],
  ['极光', 'aurora'],
  ['薄荷', 'mint'],
  ['樱粉', 'sakura'],
  ['墨色', 'ink'],
  ['金秋', 'autumn'],
  ['冰川', 'glacier'],
  ['珊瑚', 'coral'],
]
const NOUNS = [
  ['山谷', 'valley'],
  ['森林', 'forest'],
  ['海湾', 'bay'],
  ['草原', 'meadow'],
  ['峡谷', 'canyon'],
  ['湖畔', 'lake'],
  ['沙丘', 'dunes'],
  ['雪原', 'snowfield'],
  ['群峰', 'peaks'],
  ['河岸', 'river'],
]
export const MAX_THEMES = ADJECTIVES.length * NOUNS.length

/**
 * How theme number n (1-based) is shaped. Most are plain; a few carry the
 * variations a real catalogue has: PNG or JPEG heroes, a manifest without a
 * "hero" entry, a record without `sha256`, a record without a preview.
 */
export function themeShape(n) {
  const adj = ADJECTIVES[(n - 1) % ADJECTIVES.length]
  const noun = NOUNS[Math.floor((n - 1) / ADJECTIVES.length) % NOUNS.length]
  let heroFormat = 'webp'
  let heroName = 'hero.webp'
  if (n % 10 === 0) {
    heroFormat = 'png'
    heroName = 'hero.png'
  } else if (n % 15 === 0) {
    heroFormat = 'jpg'
    heroName = 'Hero.JPG'
  } else if (n % 23 === 0) {
    heroName = null
  }
  return {
    n,
    id: `${adj[1]}-${noun[1]}`,
    name: adj[0] + noun[0],
    heroFormat,
    heroName,
    withSha256: n % 20 !== 7,
    withPreview: n !== 113,
  }
}

function manifestFor(shape) {
  const colours = palette(shape.n)
  const manifest = {
    schema: 1,
    id: shape.id,
    name: shape.name,
    version: '1.0.0',
    author: 'Velmo 本地云',
  }
  if (shape.heroName) manifest.hero = shape.heroName
  manifest.colors = { accent: hex(colours.accent), background: hex(colours.skyTop) }
  manifest.description = `${shape.name}：本地联调服务生成的主题。`
  return JSON.stringify(manifest, null, 2) + '\n'
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function vipsthumbnail(args) {
  try {
    await run('vipsthumbnail', args, { maxBuffer: 4 * 1024 * 1024 })
  } catch (err) {
    if (err.code === 'ENOENT') {
      throw new Error('vipsthumbnail not found: install Debian package libvips-tools (it encodes the seed pictures)')
    }
    throw new Error(`vipsthumbnail failed: ${(err.stderr || err.message).trim()}`)
  }
}

async function generate(dir, count) {
  const shapes = Array.from({ length: count }, (_, i) => themeShape(i + 1))
  const raw = path.join(dir, 'raw')
  await fs.mkdir(raw, { recursive: true })
  const out = (pattern) => path.join(dir, pattern)
  const size = (s) => `${s.width}x${s.height}`
  const inputs = (list) => list.map((s) => path.join(raw, `${s.id}.ppm`))

  // One vips process per batch and output kind: starting vips once per picture costs more than the
  // encoding. Each batch is encoded while the next one is drawn, so both cores are busy.
  const encode = (batch) => {
    const runs = [vipsthumbnail(['--size', size(PREVIEW_SIZE), '-o', out('%s.preview.webp[Q=75,strip]'), ...inputs(batch)])]
    for (const [format, options] of [['webp', 'Q=82,strip'], ['png', 'compression=6,strip'], ['jpg', 'Q=85,strip']]) {
      const list = batch.filter((s) => s.heroFormat === format)
      if (list.length) runs.push(vipsthumbnail(['--size', size(HERO_SIZE), '-o', out(`%s.hero.${format}[${options}]`), ...inputs(list)]))
    }
    return Promise.all(runs)
  }
  const encoding = []
  const BATCH = 20
  for (let i = 0; i < shapes.length; i += BATCH) {
    const batch = shapes.slice(i, i + BATCH)
    for (const s of batch) {
      const { width, height } = HERO_SIZE
      await fs.writeFile(path.join(raw, `${s.id}.ppm`), ppm(width, height, drawLandscape(s.n, width, height)))
    }
    const done = encode(batch)
    done.catch(() => {}) // awaited below; keeps an early failure from going unhandled meanwhile
    encoding.push(done)
  }
  const qr = drawModules(2024, 29, 8)
  await fs.writeFile(path.join(raw, 'contact-qr.ppm'), ppm(qr.size, qr.size, qr.bytes))
  encoding.push(vipsthumbnail(['--size', String(qr.size), '-o', out('%s.png[strip]'), path.join(raw, 'contact-qr.ppm')]))
  await Promise.all(encoding)
  await fs.rm(raw, { recursive: true, force: true })
  for (const s of shapes) await fs.writeFile(path.join(dir, `${s.id}.manifest.json`), manifestFor(s))
  await fs.writeFile(path.join(dir, 'complete'), `${count}\n`)
}

/** Makes the pictures unless a complete set is in the cache; answers its directory. */
export async function ensurePictures(cacheDir, count) {
  const dir = path.join(cacheDir, `v${SEED_VERSION}-${count}`)
  if (existsSync(path.join(dir, 'complete'))) return dir
  await fs.mkdir(cacheDir, { recursive: true })
  // Two services starting at once both generate; the first rename wins and the other set is dropped.
  const tmp = path.join(cacheDir, `.tmp-${process.pid}-${randomBytes(4).toString('hex')}`)
  try {
    await generate(tmp, count)
    try {
      await fs.rename(tmp, dir)
    } catch (err) {
      if (!existsSync(path.join(dir, 'complete'))) throw err
    }
  } finally {
    await fs.rm(tmp, { recursive: true, force: true })
  }
  return dir
}

/** The catalogue in memory: one entry per theme with its files' bytes and digests. */
export async function loadCatalogue(cacheDir, count) {
  if (!Number.isInteger(count) || count < 0 || count > MAX_THEMES) {
    throw new Error(`theme count must be 0 to ${MAX_THEMES}`)
  }
  const dir = await ensurePictures(cacheDir, count)
  const themes = []
  for (let n = 1; n <= count; n++) {
    const shape = themeShape(n)
    const ext = shape.heroFormat
    const hero = await fs.readFile(path.join(dir, `${shape.id}.hero.${ext}`))
    const preview = await fs.readFile(path.join(dir, `${shape.id}.preview.webp`))
    const manifest = await fs.readFile(path.join(dir, `${shape.id}.manifest.json`))
    themes.push({
      ...shape,
      files: {
        hero: { bytes: hero, type: { webp: 'image/webp', png: 'image/png', jpg: 'image/jpeg' }[ext], ext },
        preview: { bytes: preview, type: 'image/webp', ext: 'webp' },
        manifest: { bytes: manifest, type: 'application/json; charset=utf-8', ext: 'json' },
      },
      previewSha256: sha256(preview),
      heroSha256: sha256(hero),
    })
  }
  const contactQr = await fs.readFile(path.join(dir, 'contact-qr.png'))
  return { themes, contactQr }
}
