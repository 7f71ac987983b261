// Putting a skin on the selected host, bringing the last one back, giving the
// host its native look, and the "主题常驻" persistence switch. Each flow tries
// the fastest route first: DevTools switch, control channel, engine apply, and
// last the host's platform script, which may need the host restarted.

import { reactive } from 'vue'
import { errorText } from '../bridge'
import { readStored, writeStored, type PageEnv } from '../env'
import { STORAGE_PERSIST_KEY, usesMacScripts, type HostRow } from './hostCatalogue'
import type { PageShell } from './pageShell'

export type ScriptKind = 'applyScript' | 'restoreScript' | 'persistScript'

export function hostScript(host: HostRow, kind: ScriptKind, platform: string | null): string {
  const pair = host[kind]
  return usesMacScripts(platform) ? pair.mac : pair.win
}

export function hostEnv(host: HostRow, platform: string | null): Record<string, string> | null {
  if (usesMacScripts(platform)) return { [host.portEnv]: String(host.port) }
  if (host.needsEnv) return { VELMO_SKIN_APP: host.id }
  return null
}

export function applyScriptArgs(host: HostRow, themeId: string, platform: string | null): string[] {
  return usesMacScripts(platform) ? [themeId] : ['--theme', themeId, '--port', String(host.port)]
}

/** Arguments of the apply script run to bring the last skin back, and of the restore script. */
export function portOnlyArgs(host: HostRow, platform: string | null): string[] {
  return usesMacScripts(platform) ? [] : ['--port', String(host.port)]
}

export function persistArgs(enabled: boolean, platform: string | null): string[] {
  const value = enabled ? 'true' : 'false'
  return usesMacScripts(platform) ? [value] : ['-Enable', value]
}

/** The user's last choice; an absent key means on, an unreadable store answers undefined. */
function storedPersistChoice(env: PageEnv): boolean | undefined {
  const stored = readStored(env.storage, STORAGE_PERSIST_KEY)
  if (stored === undefined) return undefined
  return stored !== '0'
}

export function createFlows(shell: PageShell, env: PageEnv) {
  const { cmds, appendLog, setBusy, askRestart } = shell
  const page = shell.state

  const state = reactive({
    persistEnabled: true,
    persistBusy: false,
  })

  async function probePort(host: HostRow): Promise<boolean> {
    let open = false
    try {
      open = (await cmds.checkCdpPort(host.port)) === true
    } catch {
      open = false
    }
    shell.storePortOpen(host.id, open)
    return open
  }

  /** True only when the host app runs but without its DevTools port. */
  async function needsRestart(host: HostRow): Promise<boolean> {
    try {
      const text = await cmds.runCli('doctor', ['--app', host.id, '--port', String(host.port)], host.id)
      const report = JSON.parse(text) as { processRunning?: unknown; portOpen?: unknown } | null
      return report?.processRunning === true && report.portOpen === false
    } catch {
      return false
    }
  }

  /**
   * The platform script restarts a host that runs without its DevTools port, so the user is asked first:
   * the overlay makes way for the dialog and comes back on a yes. A no is logged as `cancelled`.
   */
  async function restartAllowed(
    host: HostRow,
    displayName: string,
    hint: string | null,
    busyMessage: string,
    cancelled: string,
  ): Promise<boolean> {
    if (!(await needsRestart(host))) return true
    setBusy(false)
    const yes = await askRestart(host.label, displayName, hint)
    if (!yes) {
      appendLog(cancelled, 'warn')
      return false
    }
    setBusy(true, busyMessage)
    return true
  }

  function runHostScript(host: HostRow, kind: ScriptKind, args: string[]): Promise<string> {
    const platform = page.platform
    return cmds.runScriptStreaming(hostScript(host, kind, platform), args, hostEnv(host, platform))
  }

  async function applyTheme(themeId: string, displayName: string): Promise<void> {
    const host = shell.selectedHost.value
    const name = displayName || themeId
    const message = `正在应用皮肤：${name}…`
    setBusy(true, message)
    appendLog(`开始应用主题 ${themeId} (产品: ${host.label})`, 'info')
    try {
      const open = await probePort(host)
      let applied = false
      let viaDevTools = false
      if (open) {
        try {
          await cmds.syncThemeState(host.id, themeId, false)
          await cmds.cdpSwitchTheme(host.port, themeId)
          applied = viaDevTools = true
          appendLog('皮肤已通过 CDP 通道秒换！', 'success')
        } catch (err) {
          appendLog('CDP 秒换不可用：' + errorText(err), 'warn')
        }
        if (!applied && host.supportsControlChannel) {
          try {
            await cmds.switchThemeFast(themeId, host.port, host.id)
            applied = true
            appendLog('皮肤已通过控制通道秒换！', 'success')
          } catch (err) {
            appendLog('HTTP 快速路径不可用，尝试 CLI 路径：' + errorText(err), 'warn')
          }
        }
        if (!applied) {
          try {
            await cmds.runCli('apply', ['--theme', themeId, '--port', String(host.port)], host.id)
            applied = true
            appendLog('皮肤应用成功！', 'success')
          } catch (err) {
            appendLog('CLI 快速路径失败，回退到脚本流程：' + errorText(err), 'warn')
          }
        }
      }
      const scriptPath = !applied
      if (scriptPath) {
        const cancelled = '已取消应用：该主题需要重启宿主 App，未获得用户确认。'
        if (!(await restartAllowed(host, name, null, message, cancelled))) return
        await runHostScript(host, 'applyScript', applyScriptArgs(host, themeId, page.platform))
      }
      page.activeThemeId = themeId
      if (scriptPath) appendLog('皮肤应用成功！', 'success')
      void shell.refreshPort(host)
      if (!viaDevTools) void shell.refreshStatus(host)
      void alignPersistence(host)
    } catch (err) {
      appendLog('皮肤应用失败：' + errorText(err), 'error')
    } finally {
      setBusy(false)
    }
  }

  async function restoreLastSkin(): Promise<void> {
    const host = shell.selectedHost.value
    const message = '正在恢复上次皮肤…'
    setBusy(true, message)
    appendLog(`恢复上次使用的皮肤 (产品: ${host.label})`, 'info')
    try {
      const open = await probePort(host)
      let restored = false
      if (open) {
        try {
          const stored = await cmds.getStoredTheme(host.id)
          if (typeof stored === 'string' && stored !== '') {
            await cmds.cdpSwitchTheme(host.port, stored)
            restored = true
            appendLog('皮肤已通过 CDP 通道秒换！', 'success')
          }
        } catch (err) {
          appendLog('CDP 秒换不可用，尝试 CLI 路径：' + errorText(err), 'warn')
        }
        if (!restored) {
          try {
            await cmds.runCli('apply', ['--prefer-stored', '--port', String(host.port)], host.id)
            restored = true
          } catch (err) {
            appendLog('快速路径失败，回退到脚本流程：' + errorText(err), 'warn')
          }
        }
      }
      const scriptPath = !restored
      if (scriptPath) {
        const hint = `应用皮肤需要先退出并重新启动 ${host.label} 才能生效。当前窗口里未保存的内容可能会丢失，确定要继续吗？`
        const cancelled = '已取消应用：需要重启宿主 App，未获得用户确认。'
        if (!(await restartAllowed(host, '上次皮肤', hint, message, cancelled))) return
        await runHostScript(host, 'applyScript', portOnlyArgs(host, page.platform))
      }
      appendLog('皮肤已恢复！', 'success')
      void shell.refreshPort(host)
      if (scriptPath) void shell.refreshStatus(host)
    } catch (err) {
      appendLog('恢复皮肤失败：' + errorText(err), 'error')
    } finally {
      setBusy(false)
    }
  }

  async function restoreNative(): Promise<void> {
    const host = shell.selectedHost.value
    const message = '正在恢复原生界面…'
    setBusy(true, message)
    appendLog(`恢复原生界面 (产品: ${host.label})`, 'info')
    try {
      const hint = `恢复原生界面需要先退出并重新启动 ${host.label}。当前窗口里未保存的内容可能会丢失，确定要继续吗？`
      const cancelled = '已取消恢复：需要重启宿主 App，未获得用户确认。'
      if (!(await restartAllowed(host, '恢复默认', hint, message, cancelled))) return
      await runHostScript(host, 'restoreScript', portOnlyArgs(host, page.platform))
      page.activeThemeId = null
      appendLog('已恢复原生界面！', 'success')
      void shell.refreshPort(host)
      void shell.refreshStatus(host)
    } catch (err) {
      appendLog('恢复原生界面失败：' + errorText(err), 'error')
    } finally {
      setBusy(false)
    }
  }

  async function readPersistence(host: HostRow = shell.selectedHost.value): Promise<void> {
    let answer: boolean | null = null
    try {
      answer = await cmds.getPersistenceState(host.id)
    } catch {
      answer = null
    }
    if (answer === true || answer === false) state.persistEnabled = answer
    else state.persistEnabled = storedPersistChoice(env) ?? true
  }

  async function togglePersistence(): Promise<void> {
    const host = shell.selectedHost.value
    if (!host.supportsPersistence || state.persistBusy) return
    const next = !state.persistEnabled
    state.persistBusy = true
    try {
      await runHostScript(host, 'persistScript', persistArgs(next, page.platform))
      writeStored(env.storage, STORAGE_PERSIST_KEY, next ? '1' : '0')
      state.persistEnabled = next
      appendLog(
        next
          ? '已开启主题常驻：下次宿主带调试口启动会自动注入上次主题。'
          : '已关闭主题常驻：皮肤只在本次会话保留。',
        'success',
      )
    } catch (err) {
      appendLog('切换主题常驻失败：' + errorText(err), 'error')
      await readPersistence(host)
    } finally {
      state.persistBusy = false
    }
  }

  async function alignPersistence(host: HostRow): Promise<void> {
    if (!host.supportsPersistence) return
    const wanted = storedPersistChoice(env) ?? state.persistEnabled
    try {
      await runHostScript(host, 'persistScript', persistArgs(wanted, page.platform))
    } catch (err) {
      appendLog('对齐主题常驻失败（不影响当前皮肤）：' + errorText(err), 'warn')
      return
    }
    await readPersistence(host)
  }

  return {
    state,
    applyTheme,
    restoreLastSkin,
    restoreNative,
    needsRestart,
    readPersistence,
    togglePersistence,
    alignPersistence,
  }
}

export type Flows = ReturnType<typeof createFlows>
