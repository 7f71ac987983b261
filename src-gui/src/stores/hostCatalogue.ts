// The six host apps the page can dress, in tab order, and the page's constants.

export type ProductId = 'codex' | 'doubao' | 'workbuddy' | 'trae' | 'qianwen' | 'deepseek'

export interface ScriptPair {
  win: string
  mac: string
}

export interface HostRow {
  id: ProductId
  label: string
  port: number
  portEnv: string
  needsEnv: boolean
  supportsControlChannel: boolean
  supportsBgOpacity: boolean
  supportsPersistence: boolean
  applyScript: ScriptPair
  restoreScript: ScriptPair
  persistScript: ScriptPair
}

function row(
  id: ProductId,
  label: string,
  port: number,
  needsEnv: boolean,
  supportsControlChannel: boolean,
  apply: [string, string],
  restore: [string, string],
  persist: [string, string],
): HostRow {
  return Object.freeze({
    id,
    label,
    port,
    portEnv: `VELMO_${id.toUpperCase()}_SKIN_PORT`,
    needsEnv,
    supportsControlChannel,
    supportsBgOpacity: true,
    supportsPersistence: true,
    applyScript: Object.freeze({ win: apply[0], mac: apply[1] }),
    restoreScript: Object.freeze({ win: restore[0], mac: restore[1] }),
    persistScript: Object.freeze({ win: persist[0], mac: persist[1] }),
  })
}

export const HOST_CATALOGUE: readonly HostRow[] = Object.freeze([
  row('codex', 'Codex (ChatGPT)', 9341, false, true,
    ['apply.ps1', 'apply.command'],
    ['restore.ps1', 'restore.command'],
    ['set-persist.ps1', 'set-persist.command']),
  row('doubao', '豆包', 9344, false, false,
    ['doubao-apply.ps1', 'doubao-apply.command'],
    ['doubao-restore.ps1', 'doubao-restore.command'],
    ['doubao-set-persist.ps1', 'doubao-set-persist.command']),
  // On Windows workbuddy and trae share codex's generic scripts and tell them
  // apart by VELMO_SKIN_APP (needsEnv).
  row('workbuddy', 'WorkBuddy', 9342, true, false,
    ['apply.ps1', 'workbuddy-apply.command'],
    ['restore.ps1', 'workbuddy-restore.command'],
    ['workbuddy-set-persist.ps1', 'workbuddy-set-persist.command']),
  row('trae', 'Trae CN', 9343, true, false,
    ['apply.ps1', 'trae-apply.command'],
    ['restore.ps1', 'trae-restore.command'],
    ['trae-set-persist.ps1', 'trae-set-persist.command']),
  row('qianwen', '千问', 9345, false, false,
    ['qianwen-apply.ps1', 'qianwen-apply.command'],
    ['qianwen-restore.ps1', 'qianwen-restore.command'],
    ['qianwen-set-persist.ps1', 'qianwen-set-persist.command']),
  row('deepseek', 'DeepSeek', 9346, false, false,
    ['deepseek-apply.ps1', 'deepseek-apply.command'],
    ['deepseek-restore.ps1', 'deepseek-restore.command'],
    ['deepseek-set-persist.ps1', 'deepseek-set-persist.command']),
])

export function hostRow(id: ProductId): HostRow {
  const found = HOST_CATALOGUE.find((r) => r.id === id)
  if (!found) throw new Error(`unknown product: ${id}`)
  return found
}

export const INITIAL_PRODUCT: ProductId = 'doubao'

export const DEFAULT_OPACITY = 90
export const OPACITY_MIN = 0
export const OPACITY_MAX = 100
export const OPACITY_STEP = 1
export const OPACITY_PREVIEW_THROTTLE_MS = 80

export const COPY_FEEDBACK_MS = 1500
export const CONSOLE_SWITCH_CLICKS = 10
export const CONSOLE_SWITCH_RESET_MS = 2000

/** The log keeps this many earlier entries besides the newest one. */
export const LOG_KEEP = 500

export const APP_VERSION = '1.0.0'
export const PRODUCT_SITE_URL = 'https://velmo.app/'
export const PRODUCT_SITE_HOST = new URL(PRODUCT_SITE_URL).host

export const STORAGE_DEBUG_KEY = 'velmoGuiDebug'
export const STORAGE_PERSIST_KEY = 'velmoThemePersistEnabled'

/**
 * The shell reports "macos", "windows" or "linux". Linux is the development
 * platform and runs the macOS ".command" scripts through zsh; every other
 * value, and no value yet, means Windows.
 */
export function usesMacScripts(platform: string | null): boolean {
  return platform === 'macos' || platform === 'linux'
}
