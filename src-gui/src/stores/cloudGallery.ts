// The cloud theme gallery: pages of 50 themes, previews from the disk cache
// first and downloaded four at a time otherwise, installing a chosen theme
// through the skin engine's remote-install and applying it, and the contact card.

import { effectScope, reactive, watch } from 'vue'
import { bytesToBase64, errorText, type Bridge, type BridgeResponse } from '../bridge'
import type { CloudAccount } from './cloudAccount'
import type { Flows } from './flows'
import type { PageShell } from './pageShell'

export const CLOUD_PAGE_SIZE = 50
export const PREVIEW_WORKERS = 4

export interface CloudTheme {
  id: string
  name: string
  previewUrl?: string
  heroUrl?: string
  manifestUrl?: string
  sha256?: string
  bytes?: number
  [extra: string]: unknown
}

export type InstallState = 'applying' | 'error'

export interface ContactInfo {
  imageUrl: string
  hint: string
}

/** The disk cache's name for a theme's preview. */
export function cloudPreviewKey(theme: CloudTheme): string {
  if (typeof theme.sha256 === 'string' && theme.sha256 !== '') return `v1-${theme.sha256}.webp`
  return `v1-${theme.id}-${theme.bytes || 0}.webp`
}

const HERO_ENTRY = /"hero"[ \t\r\n]*:[ \t\r\n]*"([^"]+)"/

/** The hero picture's extension, from the manifest as downloaded (not as parsed). */
export function heroExtension(manifestText: string): string {
  const name = HERO_ENTRY.exec(manifestText)?.[1] ?? 'hero.webp'
  const dot = name.lastIndexOf('.')
  return dot < 0 ? 'webp' : name.slice(dot + 1)
}

export function createCloudGallery(bridge: Bridge, shell: PageShell, flows: Flows, account: CloudAccount) {
  const { cmds, appendLog } = shell
  const acct = account.state

  const state = reactive({
    cloudThemes: [] as CloudTheme[],
    cloudHasMore: false,
    cloudPreviews: {} as Record<string, string>,
    cloudInstallState: {} as Record<string, InstallState>,
    contactInfo: null as ContactInfo | null,
    contactOpen: false,
  })

  const previewStarted = new Set<string>()
  const scope = effectScope(true)
  let contactGeneration = 0

  async function loadCloudPage(offset: number): Promise<void> {
    acct.cloudBusy = true
    try {
      const res = await account.cloudFetch(`/api/themes?limit=${CLOUD_PAGE_SIZE}&offset=${offset}`)
      if (res.status === 401) {
        if (account.signedIn.value) {
          account.forgetCloudLogin()
          appendLog('云端登录已过期，已按未登录处理', 'warn')
        } else {
          account.openLogin('查看更多云端主题需要登录', null)
          appendLog('查看更多云端主题需要登录', 'warn')
        }
        return
      }
      if (!res.ok) {
        appendLog('获取云端主题失败：' + (await account.cloudErrorText(res)), 'error')
        return
      }
      const answer = (await res.json()) as { themes?: unknown; hasMore?: unknown } | null
      const themes = Array.isArray(answer?.themes) ? (answer.themes as CloudTheme[]) : []
      state.cloudThemes = offset === 0 ? themes : state.cloudThemes.concat(themes)
      state.cloudHasMore = answer?.hasMore === true
    } catch (err) {
      appendLog('云端主题服务不可达：' + errorText(err), 'error')
    } finally {
      acct.cloudBusy = false
    }
  }

  function loadMore(): Promise<void> {
    return loadCloudPage(state.cloudThemes.length)
  }

  async function loadPreview(theme: CloudTheme): Promise<void> {
    const source = theme.previewUrl || theme.heroUrl
    if (!source) return
    const key = cloudPreviewKey(theme)
    if (previewStarted.has(key)) return
    previewStarted.add(key)
    try {
      const cached = await cmds.readCloudPreviewCache(key)
      state.cloudPreviews[key] = 'data:image/webp;base64,' + cached
      return
    } catch {
      // not cached (or not cacheable): download it
    }
    try {
      const res = await bridge.fetch(account.withAccessToken(source))
      if (!res.ok) throw new Error(`HTTP ${res.status}`)
      const data = await res.base64()
      state.cloudPreviews[key] = 'data:image/webp;base64,' + data
      // Shown first, stored after: the cache write never holds up the picture.
      cmds.writeCloudPreviewCache(key, data).catch(() => {})
    } catch {
      previewStarted.delete(key)
    }
  }

  /** One pass over the list with up to four workers sharing a cursor. */
  async function loadPreviews(themes: CloudTheme[]): Promise<void> {
    let cursor = 0
    const worker = async () => {
      while (cursor < themes.length) {
        const theme = themes[cursor++]!
        await loadPreview(theme)
      }
    }
    const count = Math.min(PREVIEW_WORKERS, themes.length)
    await Promise.all(Array.from({ length: count }, worker))
  }

  function downloadThemeFiles(theme: CloudTheme): Promise<[BridgeResponse, BridgeResponse]> {
    return Promise.all([
      bridge.fetch(account.withAccessToken(theme.manifestUrl ?? '')),
      bridge.fetch(account.withAccessToken(theme.heroUrl ?? '')),
    ])
  }

  /** Fresh download links for a theme whose links failed; null when the service gives none. */
  async function refreshThemeRecord(theme: CloudTheme): Promise<CloudTheme | null> {
    try {
      const res = await account.cloudFetch('/api/themes/' + encodeURIComponent(theme.id))
      if (!res.ok) return null
      const answer = (await res.json()) as { theme?: CloudTheme } | null
      const fresh = answer?.theme
      if (!fresh || !fresh.manifestUrl || !fresh.heroUrl) return null
      const entry = state.cloudThemes.find((t) => t.id === theme.id)
      if (entry) {
        entry.manifestUrl = fresh.manifestUrl
        entry.heroUrl = fresh.heroUrl
        if (fresh.previewUrl) entry.previewUrl = fresh.previewUrl
        else delete entry.previewUrl
      }
      return { ...theme, ...fresh }
    } catch {
      return null
    }
  }

  async function installCloudTheme(theme: CloudTheme): Promise<void> {
    const id = theme.id
    if (state.cloudInstallState[id] === 'applying') return
    state.cloudInstallState[id] = 'applying'
    appendLog('开始下载并应用云端主题：' + theme.name, 'info')
    try {
      let [manifest, hero] = await downloadThemeFiles(theme)
      if (!manifest.ok || !hero.ok) {
        const fresh = await refreshThemeRecord(theme)
        if (fresh) {
          try {
            ;[manifest, hero] = await downloadThemeFiles(fresh)
          } catch {
            // the first answers stand
          }
        }
      }
      if (!manifest.ok || !hero.ok) throw new Error(`下载失败：HTTP ${manifest.status} / ${hero.status}`)
      const manifestText = await manifest.text()
      JSON.parse(manifestText)
      const heroData = await hero.base64()
      const extension = heroExtension(manifestText)
      const manifestPath = await cmds.writeTempFileBase64(bytesToBase64(new TextEncoder().encode(manifestText)), 'json')
      const heroPath = await cmds.writeTempFileBase64(heroData, extension)
      const answer = await cmds.runCli(
        'remote-install',
        ['--manifest', manifestPath, '--image', heroPath],
        shell.state.selectedProduct,
      )
      const result = JSON.parse(answer) as { skipped?: unknown } | null
      appendLog(
        (result?.skipped === true ? '云端主题已是最新，直接应用：' : '云端主题已下载，正在应用：') + theme.name,
        'info',
      )
    } catch (err) {
      state.cloudInstallState[id] = 'error'
      appendLog(`云端主题应用失败（${id}）：` + errorText(err), 'error')
      return
    }
    delete state.cloudInstallState[id]
    await flows.applyTheme(id, theme.name)
  }

  function chooseCloudTheme(theme: CloudTheme): void {
    if (state.cloudInstallState[theme.id] === 'applying') return
    if (!account.signedIn.value) {
      account.openLogin('', theme, false)
      return
    }
    void installCloudTheme(theme)
  }

  async function loadContact(): Promise<void> {
    const asked = ++contactGeneration
    try {
      const res = await bridge.fetch(account.cloudBase.value + '/api/contact')
      if (!res.ok) return
      const answer = (await res.json()) as { imageUrl?: unknown; hint?: unknown } | null
      if (asked !== contactGeneration) return
      if (typeof answer?.imageUrl !== 'string') return
      state.contactInfo = { imageUrl: answer.imageUrl, hint: typeof answer.hint === 'string' ? answer.hint : '' }
    } catch {
      // the card keeps its placeholder
    }
  }

  function start(): void {
    account.onForget(() => {
      state.cloudThemes = []
    })
    account.onCredentialsChanged(() => void loadCloudPage(0))
    account.onBaseChanged(() => void loadContact())
    scope.run(() => {
      watch(
        () => state.cloudThemes,
        (themes) => {
          if (themes.length > 0) void loadPreviews(themes)
        },
      )
      // A theme chosen while signed out is installed once a sign-in succeeds.
      watch(
        () => [acct.cloudToken, acct.pendingCloudTheme] as const,
        ([token, pending]) => {
          if (!token || !pending) return
          acct.pendingCloudTheme = null
          // The list entry when it is still there, since a refresh may have mended its links.
          const theme = state.cloudThemes.find((t) => t.id === pending.id) ?? (pending as CloudTheme)
          void installCloudTheme(theme)
        },
      )
    })
  }

  function dispose(): void {
    scope.stop()
  }

  return {
    state,
    loadCloudPage,
    loadMore,
    loadPreview,
    loadPreviews,
    installCloudTheme,
    chooseCloudTheme,
    downloadThemeFiles,
    loadContact,
    openContact: () => void (state.contactOpen = true),
    closeContact: () => void (state.contactOpen = false),
    start,
    dispose,
  }
}

export type CloudGallery = ReturnType<typeof createCloudGallery>
