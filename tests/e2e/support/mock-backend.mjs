// The scripted mock bridge as the page sees it in a browser: an init script
// sets window.__VELMO_MOCK_BRIDGE__ before the page's own code runs, and the
// page answers every call from these handlers. Tests read the recorded calls
// and drive held script runs through window.__VELMO_MOCK_BRIDGE__.

/** Runs inside the page; must not refer to anything outside itself. */
function installMockBackend(scenario) {
  const hosts = scenario.hosts ?? {}
  const hostOf = (args) => hosts[args.product] ?? {}
  const portHost = (port) => Object.values(hosts).find((h) => h.port === port) ?? {}
  const held = []
  if (scenario.debugConsole) localStorage.setItem('velmoGuiDebug', '1')
  else localStorage.removeItem('velmoGuiDebug')

  const control = {
    held,
    /** Ends the oldest held script run, successfully unless an error text is given. */
    release(error) {
      const next = held.shift()
      if (next) next(error)
      return !!next
    },
    script: {
      get_app_info: () => ({ root: '/opt/velmo/resources', nodePath: 'node', cliPath: '', platform: scenario.platform ?? 'macos' }),
      run_cli: (args) => {
        const h = hostOf(args)
        if (args.command === 'doctor') {
          return JSON.stringify({ appFound: !!h.appFound, processRunning: !!h.processRunning, portOpen: !!h.portOpen })
        }
        if (args.command === 'status') {
          return JSON.stringify({
            statuses: h.activeTheme ? [{ installed: true, mode: 'active', themeId: h.activeTheme }] : [],
          })
        }
        if (h.engineFails) throw new Error('CLI command failed (exit 1): engine says no')
        return '{}'
      },
      check_cdp_port: (args) => !!portHost(args.port).portOpen,
      run_script_streaming: (args) =>
        new Promise((resolve, reject) => {
          const run = (error) => (error ? reject(new Error(error)) : resolve(''))
          if (scenario.holdScripts) held.push(run)
          else run(null)
        }),
      sync_theme_state: () => true,
      cdp_switch_theme: () => true,
      switch_theme_fast: () => '{}',
      get_stored_theme: (args) => hostOf(args).storedTheme ?? null,
      get_persistence_state: (args) => hostOf(args).persistence ?? null,
      cdp_bg_opacity: (args) => (typeof args.value === 'number' ? args.value : portHost(args.port).opacity ?? 90),
      cdp_entry_visible: () => true,
      'facility:open_url': () => null,
    },
  }
  // Count unanswered calls so that tests can wait until the page is idle.
  let open = 0
  for (const [name, handler] of Object.entries(control.script)) {
    control.script[name] = async (args, cmd) => {
      open++
      try {
        return await handler(args, cmd)
      } finally {
        open--
      }
    }
  }
  control.openCalls = () => open
  window.__VELMO_MOCK_BRIDGE__ = control
}

export const baseHosts = {
  codex: { port: 9341 },
  doubao: { port: 9344 },
  workbuddy: { port: 9342 },
  trae: { port: 9343 },
  qianwen: { port: 9345 },
  deepseek: { port: 9346 },
}

/** A scenario whose hosts are the defaults with the given per-host changes. */
export function scenario({ hosts = {}, ...rest } = {}) {
  const merged = {}
  for (const [id, base] of Object.entries(baseHosts)) merged[id] = { ...base, ...(hosts[id] ?? {}) }
  return { ...rest, hosts: merged }
}

export async function openWithMock(context, url, sc) {
  const page = await context.newPage()
  await page.addInitScript(installMockBackend, sc)
  await page.goto(url)
  await page.locator('.product-tab').first().waitFor()
  return page
}

/** The calls the page made, as "cmd" or "run_cli <command>" labels. */
export async function callLabels(page) {
  return page.evaluate(() =>
    window.__VELMO_MOCK_BRIDGE__.bridge.calls.map((c) =>
      c.cmd === 'run_cli' ? `run_cli ${c.args.command}` : c.cmd,
    ),
  )
}

export async function callsOf(page, cmd) {
  return page.evaluate(
    (name) => window.__VELMO_MOCK_BRIDGE__.bridge.calls.filter((c) => c.cmd === name).map((c) => c.args),
    cmd,
  )
}

/** Waits until every call has its answer and the page has drawn the result. */
export async function settled(page) {
  await page.waitForFunction(() => {
    const m = window.__VELMO_MOCK_BRIDGE__
    return m.bridge.calls.length > 0 && m.openCalls() === 0
  })
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))))
}
