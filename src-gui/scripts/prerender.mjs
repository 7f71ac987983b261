// Second build step: renders the page's first frame with Vue's server
// renderer and writes it into dist/index.html (see src/firstFrame.ts).
// Run after `vite build`; `npm run build` does both.

import { readFileSync, rmSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { build } from 'vite'

const root = fileURLToPath(new URL('../', import.meta.url))
// Inside node_modules so that the built module finds vue when imported.
const outDir = path.join(root, 'node_modules', '.tmp', 'first-frame')
const indexFile = path.join(root, 'dist', 'index.html')

await build({
  root,
  logLevel: 'warn',
  build: {
    ssr: 'src/firstFrame.ts',
    outDir,
    emptyOutDir: true,
    reportCompressedSize: false,
    rolldownOptions: { output: { entryFileNames: 'firstFrame.mjs' } },
  },
})
try {
  const { renderFirstFrame, withFirstFrame } = await import(pathToFileURL(path.join(outDir, 'firstFrame.mjs')).href)
  const frame = await renderFirstFrame()
  writeFileSync(indexFile, withFirstFrame(readFileSync(indexFile, 'utf8'), frame))
} finally {
  rmSync(outDir, { recursive: true, force: true })
}
