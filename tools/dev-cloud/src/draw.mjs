// Landscape pictures drawn from a seed: a sky gradient, a sun, soft light
// spots and layered hills. Deterministic, so every start of the service hands
// out the same bytes and the page's preview cache stays valid across runs.

/** A small seeded generator (mulberry32). */
export function random(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

export function hsl(h, s, l) {
  h = ((h % 360) + 360) % 360
  const c = (1 - Math.abs(2 * l - 1)) * s
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1))
  const m = l - c / 2
  const [r, g, b] =
    h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x]
  return [(r + m) * 255, (g + m) * 255, (b + m) * 255]
}

export function hex([r, g, b]) {
  return '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')
}

/** The colours a theme is drawn with; also written into its manifest. */
export function palette(seed) {
  const rnd = random(seed * 7919 + 17)
  const hue = rnd() * 360
  const shift = 20 + rnd() * 60
  return {
    skyTop: hsl(hue, 0.55, 0.16 + rnd() * 0.1),
    skyBottom: hsl(hue + shift, 0.6, 0.55 + rnd() * 0.15),
    sun: hsl(hue + shift + 30, 0.9, 0.8),
    hills: [0, 1, 2, 3].map((i) => hsl(hue - 20 + i * 8, 0.35 + i * 0.05, 0.42 - i * 0.09)),
    accent: hsl(hue + 180, 0.65, 0.6),
  }
}

/** RGB bytes, row by row, of a width × height picture. */
export function drawLandscape(seed, width, height) {
  const rnd = random(seed)
  const p = palette(seed)
  const px = new Float32Array(width * height * 3)

  for (let y = 0; y < height; y++) {
    const t = y / (height - 1)
    const r = p.skyTop[0] + (p.skyBottom[0] - p.skyTop[0]) * t
    const g = p.skyTop[1] + (p.skyBottom[1] - p.skyTop[1]) * t
    const b = p.skyTop[2] + (p.skyBottom[2] - p.skyTop[2]) * t
    for (let x = 0, i = y * width * 3; x < width; x++, i += 3) {
      px[i] = r
      px[i + 1] = g
      px[i + 2] = b
    }
  }

  // The sun and the light spots are added as glows whose strength falls off with distance.
  const glows = [{ x: 0.2 + rnd() * 0.6, y: 0.25 + rnd() * 0.25, r: 0.06 + rnd() * 0.05, c: p.sun, k: 1 }]
  const spots = 6 + Math.floor(rnd() * 8)
  for (let s = 0; s < spots; s++) {
    glows.push({ x: rnd(), y: rnd() * 0.6, r: 0.01 + rnd() * 0.03, c: p.accent, k: 0.35 + rnd() * 0.3 })
  }
  const scale = Math.min(width, height)
  for (const gl of glows) {
    const cx = gl.x * width
    const cy = gl.y * height
    const rad = gl.r * scale
    const reach = rad * 4
    const x0 = Math.max(0, Math.floor(cx - reach))
    const x1 = Math.min(width - 1, Math.ceil(cx + reach))
    const y0 = Math.max(0, Math.floor(cy - reach))
    const y1 = Math.min(height - 1, Math.ceil(cy + reach))
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        const dx = x - cx
        const dy = y - cy
        const d = Math.sqrt(dx * dx + dy * dy) / rad
        const a = (d <= 1 ? 1 : Math.exp(-(d - 1) * 1.6)) * gl.k
        if (a < 0.004) continue
        const i = (y * width + x) * 3
        px[i] += (gl.c[0] - px[i]) * a
        px[i + 1] += (gl.c[1] - px[i + 1]) * a
        px[i + 2] += (gl.c[2] - px[i + 2]) * a
      }
    }
  }

  // Hills: each layer a sum of sines, nearer layers lower and darker.
  for (let layer = 0; layer < p.hills.length; layer++) {
    const base = 0.5 + layer * 0.12
    const waves = [0, 1, 2].map(() => ({ f: 1 + rnd() * 5, ph: rnd() * Math.PI * 2, a: 0.02 + rnd() * 0.05 }))
    const c = p.hills[layer]
    for (let x = 0; x < width; x++) {
      const u = x / width
      let top = base
      for (const w of waves) top += Math.sin(u * w.f * Math.PI * 2 + w.ph) * w.a
      const ty = Math.max(0, Math.floor(top * height))
      for (let y = ty; y < height; y++) {
        const i = (y * width + x) * 3
        const shade = 1 - ((y - ty) / height) * 0.5
        px[i] = c[0] * shade
        px[i + 1] = c[1] * shade
        px[i + 2] = c[2] * shade
      }
    }
  }

  // Film grain, so that the pictures compress about as well as photographs do.
  const grain = random(seed ^ 0x5bd1e995)
  const out = Buffer.allocUnsafe(width * height * 3)
  for (let i = 0; i < px.length; i += 3) {
    const n = (grain() - 0.5) * 14
    for (let c = 0; c < 3; c++) out[i + c] = Math.max(0, Math.min(255, Math.round(px[i + c] + n)))
  }
  return out
}

/** A square of black and white modules that looks like a QR code (it encodes nothing). */
export function drawModules(seed, modules, cell) {
  const rnd = random(seed)
  const size = modules * cell
  const out = Buffer.alloc(size * size * 3, 255)
  const finder = (mx, my) => {
    for (const [ox, oy] of [[0, 0], [modules - 7, 0], [0, modules - 7]]) {
      const x = mx - ox
      const y = my - oy
      if (x >= 0 && x < 7 && y >= 0 && y < 7) {
        const ring = Math.max(Math.abs(x - 3), Math.abs(y - 3))
        return ring !== 2
      }
    }
    return null
  }
  for (let my = 0; my < modules; my++) {
    for (let mx = 0; mx < modules; mx++) {
      const f = finder(mx, my)
      const dark = f === null ? rnd() < 0.5 : f
      if (!dark) continue
      for (let y = my * cell; y < (my + 1) * cell; y++) out.fill(0, (y * size + mx * cell) * 3, (y * size + (mx + 1) * cell) * 3)
    }
  }
  return { bytes: out, size }
}

/** A binary PPM (P6) file, which libvips reads directly. */
export function ppm(width, height, rgb) {
  return Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`, 'ascii'), rgb])
}
