// Draws the page's two pictures (public/favicon.png, public/velmo-logo.png):
// an accent "V" with a dot above it on a dark rounded square. Plain Node, no
// image library: shapes are distance functions, 4x4 supersampled, written as
// an RGBA PNG through zlib. Re-run with `npm run icons` after changing it.

import { deflateSync } from 'node:zlib'
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const ACCENT = [0x24, 0xc9, 0xd7]
const TILE = [0x16, 0x16, 0x20]
const EDGE = [0x2d, 0x2d, 0x3a]

function roundedBox(x, y, half, r) {
  const qx = Math.abs(x) - half + r
  const qy = Math.abs(y) - half + r
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r
}

function capsule(x, y, ax, ay, bx, by, r) {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)))
  return Math.hypot(px - dx * t, py - dy * t) - r
}

// Colour of one point in unit coordinates (0..1), or null outside the tile.
function shade(u, v) {
  const box = roundedBox(u - 0.5, v - 0.5, 0.47, 0.2)
  if (box > 0) return null
  const w = 0.062
  const mark = Math.min(
    capsule(u, v, 0.3, 0.34, 0.5, 0.74, w),
    capsule(u, v, 0.7, 0.34, 0.5, 0.74, w),
    Math.hypot(u - 0.5, v - 0.3) - 0.058,
  )
  if (mark <= 0) return ACCENT
  if (box > -0.012) return EDGE
  return TILE
}

function render(size) {
  const ss = 4
  const rgba = Buffer.alloc(size * size * 4)
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const c = shade((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size)
          if (!c) continue
          r += c[0]; g += c[1]; b += c[2]; a += 1
        }
      }
      const i = (y * size + x) * 4
      if (a > 0) {
        rgba[i] = Math.round(r / a)
        rgba[i + 1] = Math.round(g / a)
        rgba[i + 2] = Math.round(b / a)
        rgba[i + 3] = Math.round((255 * a) / (ss * ss))
      }
    }
  }
  return rgba
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

export function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 6 // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1))
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const publicDir = fileURLToPath(new URL('../public/', import.meta.url))
for (const [name, size] of [['favicon.png', 64], ['velmo-logo.png', 256]]) {
  writeFileSync(publicDir + name, encodePng(size, render(size)))
}
