// The page frame: selected host, per-host installed / port maps, the active
// theme, the log, the console switch, the restart dialog and the overlay.

import { computed, reactive } from 'vue'
import { createCommands, errorText, type AppInfo, type Bridge } from '../bridge'
import { readStored, writeStored, type PageEnv } from '../env'
import {
  CONSOLE_SWITCH_CLICKS,
  CONSOLE_SWITCH_RESET_MS,
  COPY_FEEDBACK_MS,
  HOST_CATALOGUE,
  INITIAL_PRODUCT,
  LOG_KEEP,
  PRODUCT_SITE_URL,
  STORAGE_DEBUG_KEY,
  hostRow,
  type HostRow,
  type ProductId,
} from './hostCatalogue'

export type LogLevel = 'info' | 'success' | 'warn' | 'error'

export interface LogEntry {
  text: string
  level: LogLevel
  ts: number
  /** Stable key for the view; never shown. */
  seq: number
}

export interface RestartRequest {
  productLabel: string
  displayName: string
  hint: string | null
}

export function restartDialogHint(req: RestartRequest): string {
  if (req.hint) return req.hint
  return (
    `应用主题「${req.displayName}」需要先退出并重新启动 ${req.productLabel} 才能生效。 ` +
    '当前窗口里未保存的内容可能会丢失，确定要继续吗？'
  )
}

type Listener = () => void

export function createPageShell(bridge: Bridge, env: PageEnv) {
  const cmds = createCommands(bridge)

  const state = reactive({
    selectedProduct: INITIAL_PRODUCT as ProductId,
    installedByProduct: {} as Partial<Record<ProductId, boolean>>,
    portOpenByProduct: {} as Partial<Record<ProductId, boolean>>,
    activeThemeId: null as string | null,
    platform: null as string | null,
    appInfo: null as AppInfo | null,
    log: [] as LogEntry[],
    debugConsole: readStored(env.storage, STORAGE_DEBUG_KEY) === '1',
    busy: false,
    busyMessage: '',
    copied: false,
    restartRequest: null as RestartRequest | null,
    customSkinOpen: false,
  })

  const selectedHost = computed<HostRow>(() => hostRow(state.selectedProduct))
  const consoleVisible = computed(() => state.debugConsole && state.log.length > 0)

  let logSeq = 0
  let restartAnswer: ((yes: boolean) => void) | null = null
  let clickCount = 0
  let clickResetTimer: ReturnType<typeof setTimeout> | null = null
  let copiedTimer: ReturnType<typeof setTimeout> | null = null
  let unlisten: (() => void) | null = null
  const portStoredListeners: Listener[] = []
  const productChangedListeners: Listener[] = []
  const logScrollListeners: Listener[] = []

  function appendLog(text: string, level: LogLevel = 'info'): void {
    const next = state.log.length > LOG_KEEP ? state.log.slice(-LOG_KEEP) : state.log.slice()
    next.push({ text, level, ts: Date.now(), seq: ++logSeq })
    state.log = next
    env.nextFrame(() => {
      for (const fn of logScrollListeners) fn()
    })
  }

  function setBusy(busy: boolean, message = ''): void {
    state.busy = busy
    state.busyMessage = busy ? message : ''
  }

  function askRestart(productLabel: string, displayName: string, hint: string | null = null): Promise<boolean> {
    // Only one dialog at a time; a request it replaces counts as declined.
    restartAnswer?.(false)
    state.restartRequest = { productLabel, displayName, hint }
    return new Promise<boolean>((resolve) => {
      restartAnswer = resolve
    })
  }

  function answerRestart(yes: boolean): void {
    const answer = restartAnswer
    restartAnswer = null
    state.restartRequest = null
    answer?.(yes)
  }

  function storePortOpen(id: ProductId, open: boolean): void {
    state.portOpenByProduct[id] = open
    for (const fn of portStoredListeners) fn()
  }

  async function refreshDoctor(host: HostRow = selectedHost.value): Promise<void> {
    try {
      const text = await cmds.runCli('doctor', ['--app', host.id, '--port', String(host.port)], host.id)
      const report = JSON.parse(text) as { appFound?: unknown } | null
      state.installedByProduct[host.id] = report?.appFound === true
    } catch (err) {
      appendLog('诊断失败：' + errorText(err), 'error')
    }
  }

  async function refreshPort(host: HostRow = selectedHost.value): Promise<void> {
    let open = false
    try {
      open = (await cmds.checkCdpPort(host.port)) === true
    } catch {
      open = false
    }
    storePortOpen(host.id, open)
  }

  async function refreshStatus(host: HostRow = selectedHost.value): Promise<void> {
    try {
      const text = await cmds.runCli('status', ['--app', host.id, '--port', String(host.port)], host.id)
      const report = JSON.parse(text) as { statuses?: unknown } | null
      const statuses = report?.statuses
      if (!Array.isArray(statuses) || statuses.length === 0) return
      const first = statuses[0] as { installed?: unknown; mode?: unknown; themeId?: unknown } | null
      const themeId = first?.themeId
      if (first?.installed === true && first.mode === 'active' && typeof themeId === 'string' && themeId !== '') {
        state.activeThemeId = themeId
      } else {
        state.activeThemeId = null
      }
    } catch {
      // a status that cannot be read leaves the believed theme as it was
    }
  }

  function refreshHost(host: HostRow = selectedHost.value): void {
    void refreshDoctor(host)
    void refreshPort(host)
    void refreshStatus(host)
  }

  function selectProduct(id: ProductId): void {
    if (state.selectedProduct === id) return
    state.selectedProduct = id
    refreshHost(hostRow(id))
    for (const fn of productChangedListeners) fn()
  }

  async function loadAppInfo(): Promise<void> {
    try {
      const info = await cmds.getAppInfo()
      state.appInfo = info
      const platform = typeof info?.platform === 'string' ? info.platform : ''
      if (platform !== '') state.platform = platform
      appendLog(`应用信息已加载：${info?.root ?? ''}（平台：${platform || '未知'}）`, 'info')
    } catch (err) {
      appendLog('获取应用信息失败：' + errorText(err), 'error')
    }
  }

  function startUp(): void {
    void loadAppInfo()
    unlisten = bridge.listen('script-output', (payload) => {
      appendLog(typeof payload === 'string' ? payload : errorText(payload), 'info')
    })
    refreshHost(selectedHost.value)
  }

  function clickDeveloper(): void {
    clickCount += 1
    if (clickResetTimer !== null) clearTimeout(clickResetTimer)
    clickResetTimer = setTimeout(() => {
      clickResetTimer = null
      clickCount = 0
    }, CONSOLE_SWITCH_RESET_MS)
    if (clickCount < CONSOLE_SWITCH_CLICKS) return
    clickCount = 0
    state.debugConsole = !state.debugConsole
    writeStored(env.storage, STORAGE_DEBUG_KEY, state.debugConsole ? '1' : null)
    appendLog(
      state.debugConsole
        ? '日志窗口已开启（连续点击「开发商」10 次）'
        : '日志窗口已关闭（连续点击「开发商」10 次）',
      'info',
    )
  }

  async function copyLog(): Promise<void> {
    const text = state.log.map((e) => e.text).join('\n')
    let ok = false
    try {
      await env.clipboardWrite(text)
      ok = true
    } catch {
      ok = env.execCopy(text)
    }
    if (!ok) {
      appendLog('复制日志失败', 'error')
      return
    }
    state.copied = true
    if (copiedTimer !== null) clearTimeout(copiedTimer)
    copiedTimer = setTimeout(() => {
      copiedTimer = null
      state.copied = false
    }, COPY_FEEDBACK_MS)
  }

  function clearLog(): void {
    state.log = []
  }

  async function openProductSite(): Promise<void> {
    try {
      await bridge.openUrl(PRODUCT_SITE_URL)
    } catch {
      env.openWindow(PRODUCT_SITE_URL)
    }
  }

  function toggleCustomSkin(): void {
    state.customSkinOpen = !state.customSkinOpen
  }

  function dispose(): void {
    unlisten?.()
    unlisten = null
    if (clickResetTimer !== null) clearTimeout(clickResetTimer)
    if (copiedTimer !== null) clearTimeout(copiedTimer)
    clickResetTimer = copiedTimer = null
  }

  return {
    state,
    cmds,
    catalogue: HOST_CATALOGUE,
    selectedHost,
    consoleVisible,
    appendLog,
    setBusy,
    askRestart,
    answerRestart,
    storePortOpen,
    refreshDoctor,
    refreshPort,
    refreshStatus,
    refreshHost,
    selectProduct,
    startUp,
    clickDeveloper,
    copyLog,
    clearLog,
    openProductSite,
    toggleCustomSkin,
    dispose,
    onPortStored: (fn: Listener) => void portStoredListeners.push(fn),
    onProductChanged: (fn: Listener) => void productChangedListeners.push(fn),
    onLogAppended: (fn: Listener) => {
      logScrollListeners.push(fn)
      return () => {
        const i = logScrollListeners.indexOf(fn)
        if (i >= 0) logScrollListeners.splice(i, 1)
      }
    },
  }
}

export type PageShell = ReturnType<typeof createPageShell>
