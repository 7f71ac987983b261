// The background opacity panel: live previews while the slider moves (at most
// one per throttle period, always the latest value), a save on release, and
// the reset to the default. Also reads whether the host shows its theme entry.

import { computed, reactive } from 'vue'
import { errorText } from '../bridge'
import { DEFAULT_OPACITY, OPACITY_MAX, OPACITY_MIN, OPACITY_PREVIEW_THROTTLE_MS, type HostRow } from './hostCatalogue'
import type { PageShell } from './pageShell'

export function createOpacity(shell: PageShell) {
  const { cmds, appendLog } = shell
  const page = shell.state

  const state = reactive({
    opacityValue: DEFAULT_OPACITY,
    committedOpacity: DEFAULT_OPACITY,
    entryVisible: false,
  })

  let pendingPreview: number | null = null
  let previewTimer: ReturnType<typeof setTimeout> | null = null

  function portOpen(host: HostRow): boolean {
    return page.portOpenByProduct[host.id] === true
  }

  /** Greyed while the host cannot take a value: port closed or no skin on. */
  const greyed = computed(() => !portOpen(shell.selectedHost.value) || page.activeThemeId === null)

  const resetDisabled = computed(() => greyed.value || state.opacityValue === DEFAULT_OPACITY)

  function canTalkTo(host: HostRow): boolean {
    return host.supportsBgOpacity && portOpen(host)
  }

  async function readOpacity(host: HostRow): Promise<void> {
    try {
      const value = await cmds.cdpBgOpacity(host.port, null)
      if (Number.isInteger(value)) {
        state.opacityValue = value
        state.committedOpacity = value
      }
    } catch {
      // a host page without the opacity runtime keeps the panel's value
    }
  }

  async function readEntryVisible(host: HostRow): Promise<void> {
    try {
      state.entryVisible = (await cmds.cdpEntryVisible(host.port, null)) === true
    } catch {
      // entry visibility is informational only
    }
  }

  /** Runs on a tab change and after every stored port probe. */
  function readHostValues(): void {
    const host = shell.selectedHost.value
    if (!portOpen(host)) return
    if (host.supportsBgOpacity) void readOpacity(host)
    void readEntryVisible(host)
  }

  function firePreview(): void {
    previewTimer = null
    const value = pendingPreview
    pendingPreview = null
    if (value === null) return
    const host = shell.selectedHost.value
    if (!canTalkTo(host)) return
    cmds.cdpBgOpacity(host.port, value, false).catch((err: unknown) => {
      appendLog('背景图透明度预览失败：' + errorText(err), 'warn')
    })
  }

  function onSliderInput(raw: string | number): void {
    const value = typeof raw === 'number' ? raw : Number(raw)
    if (!Number.isInteger(value) || value < OPACITY_MIN || value > OPACITY_MAX) return
    state.opacityValue = value
    pendingPreview = value
    if (previewTimer === null) previewTimer = setTimeout(firePreview, OPACITY_PREVIEW_THROTTLE_MS)
  }

  function dropPendingPreview(): void {
    if (previewTimer !== null) clearTimeout(previewTimer)
    previewTimer = null
    pendingPreview = null
  }

  /** Pointer released on the slider, a key released on it, or focus leaving it. */
  async function saveOpacity(): Promise<void> {
    dropPendingPreview()
    const host = shell.selectedHost.value
    if (!canTalkTo(host)) return
    try {
      const answer = await cmds.cdpBgOpacity(host.port, state.opacityValue, true)
      if (!Number.isInteger(answer)) return
      state.opacityValue = answer
      if (answer !== state.committedOpacity) {
        state.committedOpacity = answer
        appendLog(`背景图透明度已设为 ${answer}%`, 'success')
      }
    } catch (err) {
      appendLog('背景图透明度设置失败：' + errorText(err), 'error')
    }
  }

  async function resetOpacity(): Promise<void> {
    const host = shell.selectedHost.value
    if (!canTalkTo(host)) return
    state.opacityValue = DEFAULT_OPACITY
    try {
      await cmds.cdpBgOpacity(host.port, DEFAULT_OPACITY, true)
      state.committedOpacity = DEFAULT_OPACITY
      appendLog(`背景图透明度已恢复默认 ${DEFAULT_OPACITY}%`, 'success')
    } catch (err) {
      appendLog('背景图透明度重置失败：' + errorText(err), 'error')
    }
  }

  function dispose(): void {
    dropPendingPreview()
  }

  return {
    state,
    greyed,
    resetDisabled,
    readHostValues,
    onSliderInput,
    saveOpacity,
    resetOpacity,
    dispose,
  }
}

export type Opacity = ReturnType<typeof createOpacity>
