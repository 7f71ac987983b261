// Draws the application icons in icons/: an accent "V" under a dot on a dark rounded tile, rendered large
// with ImageMagick and scaled down, then packed into icon.ico (ImageMagick) and icon.icns (PNG entries,
// written here because ImageMagick 6 cannot write ICNS). Re-run with `node tools/icons/draw-icons.mjs`.

import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const ACCENT = '#24c9d7'
const TILE = '#15161f'
const EDGE = '#2b2d3b'
const S = 1024

const out = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'icons')
const work = mkdtempSync(join(tmpdir(), 'velmo-icons-'))

function convert(...args) {
  execFileSync('convert', args, { stdio: ['ignore', 'inherit', 'inherit'] })
}

try {
  const master = join(work, 'master.png')
  // macOS icons leave a margin around the tile; the same picture serves every platform.
  const m = 0.06 * S
  const r = 0.2 * S
  convert(
    '-size', `${S}x${S}`, 'xc:none',
    '-fill', TILE, '-stroke', EDGE, '-strokewidth', String(0.012 * S),
    '-draw', `roundrectangle ${m},${m} ${S - m},${S - m} ${r},${r}`,
    '-fill', 'none', '-stroke', ACCENT, '-strokewidth', String(0.125 * S),
    '-draw', `stroke-linecap round stroke-linejoin round polyline ${0.3 * S},${0.38 * S} ${0.5 * S},${0.76 * S} ${0.7 * S},${0.38 * S}`,
    '-stroke', 'none', '-fill', ACCENT,
    '-draw', `circle ${0.5 * S},${0.3 * S} ${0.5 * S + 0.062 * S},${0.3 * S}`,
    master,
  )
  const sized = (px, name) => {
    const file = join(work, name)
    convert(master, '-filter', 'Lanczos', '-resize', `${px}x${px}`, '-strip', `PNG32:${file}`)
    return file
  }
  const png = { 16: sized(16, '16.png'), 32: sized(32, '32.png'), 48: sized(48, '48.png'), 64: sized(64, '64.png'),
    128: sized(128, '128.png'), 256: sized(256, '256.png'), 512: sized(512, '512.png'), 1024: sized(1024, '1024.png') }

  writeFileSync(join(out, '32x32.png'), readFileSync(png[32]))
  writeFileSync(join(out, '128x128.png'), readFileSync(png[128]))
  writeFileSync(join(out, '128x128@2x.png'), readFileSync(png[256]))
  convert(png[16], png[32], png[48], png[64], png[128], png[256], join(out, 'icon.ico'))

  // ICNS: "icns", total length, then (type, length incl. 8-byte head, PNG bytes) per entry.
  const entries = [['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256], ['ic09', 512], ['ic10', 1024]]
  const parts = entries.map(([type, px]) => {
    const data = readFileSync(png[px])
    const head = Buffer.alloc(8)
    head.write(type, 0, 'ascii')
    head.writeUInt32BE(data.length + 8, 4)
    return Buffer.concat([head, data])
  })
  const head = Buffer.alloc(8)
  head.write('icns', 0, 'ascii')
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4)
  writeFileSync(join(out, 'icon.icns'), Buffer.concat([head, ...parts]))
} finally {
  rmSync(work, { recursive: true, force: true })
}
