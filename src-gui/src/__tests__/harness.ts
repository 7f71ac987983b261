// A page wired to the scripted mock bridge and a fake web view, for the
// store tests. Every backend answer comes from the script; nothing is faked
// inside the stores themselves.

import { vi } from 'vitest'
import { createMockBridge, type MockBridge, type MockScript } from '../bridge'
import type { KeyValueStore, PageEnv } from '../env'
import { createPage, type Page } from '../stores/page'
import type { ProductId } from '../stores/hostCatalogue'

export class FakeStorage implements KeyValueStore {
  readonly data = new Map<string, string>()
  broken = false

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.data.set(k, v)
  }

  getItem(key: string): string | null {
    if (this.broken) throw new Error('storage disabled')
    return this.data.get(key) ?? null
  }

  setItem(key: string, value: string): void {
    if (this.broken) throw new Error('storage disabled')
    this.data.set(key, value)
  }

  removeItem(key: string): void {
    if (this.broken) throw new Error('storage disabled')
    this.data.delete(key)
  }
}

export function fakeEnv(storage = new FakeStorage()) {
  const frames: (() => void)[] = []
  const env = {
    storage,
    clipboardWrite: vi.fn(async (_text: string) => {}),
    execCopy: vi.fn((_text: string) => true),
    nextFrame: (fn: () => void) => void frames.push(fn),
    openWindow: vi.fn((_url: string) => {}),
  } satisfies PageEnv
  return { env, storage, frames }
}

/** Lets every answer already queued by the mock, and what it starts, settle. */
export async function settle(rounds = 40): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

export interface HostScriptOptions {
  appFound?: boolean
  processRunning?: boolean
  portOpen?: boolean
  statuses?: unknown
  persistence?: boolean | null
  platform?: string
}

/** A backend where every command succeeds the boring way; cases override single commands. */
export function baseScript(o: HostScriptOptions = {}): MockScript {
  return {
    get_app_info: { value: { root: '/res', nodePath: 'node', cliPath: '/res/src/cli.mjs', platform: o.platform ?? 'macos' } },
    run_cli: (args) => {
      switch (args.command) {
        case 'doctor':
          return JSON.stringify({
            appFound: o.appFound ?? true,
            processRunning: o.processRunning ?? false,
            portOpen: o.portOpen ?? false,
          })
        case 'status':
          return JSON.stringify({ statuses: o.statuses ?? [] })
        default:
          return '{}'
      }
    },
    check_cdp_port: { value: o.portOpen ?? false },
    run_script_streaming: { value: '' },
    sync_theme_state: { value: true },
    cdp_switch_theme: { value: true },
    switch_theme_fast: { value: '{"ok":true}' },
    get_stored_theme: { value: null },
    get_persistence_state: { value: o.persistence ?? null },
    cdp_bg_opacity: (args) => (typeof args.value === 'number' ? args.value : 90),
    cdp_entry_visible: { value: true },
  }
}

export function fail(text: string) {
  return () => {
    throw new Error(text)
  }
}

/** Overrides one engine command of run_cli, leaving the others to the base. */
export function withCli(script: MockScript, command: string, handler: (args: Record<string, unknown>) => unknown) {
  const base = script.run_cli
  script.run_cli = (args, cmd) => {
    if (args.command === command) return handler(args)
    return typeof base === 'function' ? base(args, cmd) : base?.value
  }
  return script
}

export interface TestPage {
  page: Page
  mock: MockBridge
  env: ReturnType<typeof fakeEnv>['env']
  storage: FakeStorage
  frames: (() => void)[]
  logs(): [string, string][]
  labels(exclude?: string[]): string[]
  reset(): void
}

export function label(cmd: string, args: Record<string, unknown>): string {
  if (cmd === 'run_cli') return `run_cli ${String(args.command)}`
  if (cmd === 'run_script_streaming') return `script ${String(args.script)}`
  return cmd
}

export async function startPage(
  script: MockScript,
  opts: { storage?: FakeStorage; product?: ProductId; activeThemeId?: string | null } = {},
): Promise<TestPage> {
  const mock = createMockBridge(script)
  const { env, storage, frames } = fakeEnv(opts.storage)
  const page = createPage(mock, env)
  page.start()
  await settle()
  if (opts.product) {
    page.shell.selectProduct(opts.product)
    await settle()
  }
  if (opts.activeThemeId !== undefined) page.shell.state.activeThemeId = opts.activeThemeId
  const t: TestPage = {
    page,
    mock,
    env,
    storage,
    frames,
    logs: () => page.shell.state.log.map((e) => [e.level, e.text]),
    labels: (exclude = ['cdp_bg_opacity', 'cdp_entry_visible']) =>
      mock.calls.filter((c) => !exclude.includes(c.cmd)).map((c) => label(c.cmd, c.args)),
    reset() {
      mock.calls.length = 0
      page.shell.clearLog()
    },
  }
  t.reset()
  return t
}
