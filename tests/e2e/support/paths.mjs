import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

export const repoRoot = fileURLToPath(new URL('../../../', import.meta.url))
export const pageDist = path.join(repoRoot, 'src-gui', 'dist')

/** Where screenshots go; the root's test-output/ is ignored by git. */
export function outputDir(name) {
  const base = process.env.VELMO_TEST_OUTPUT ?? path.join(repoRoot, 'test-output')
  const dir = path.join(base, name)
  mkdirSync(dir, { recursive: true })
  return dir
}
