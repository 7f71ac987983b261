// Signing in to the cloud theme service with a phone number and an SMS code,
// the account area and the sign-in dialog, and the request helpers every cloud
// call of the page goes through (base address, device header, token).
//
// The token is a secret: it lives in the shell's secret store, never in local
// storage. A token that an older version left in local storage is moved there
// at start.

import { computed, effectScope, reactive, watch } from 'vue'
import { errorText, type Bridge, type BridgeFetchInit, type BridgeResponse } from '../bridge'
import { readStored, writeStored, type PageEnv } from '../env'
import type { PageShell } from './pageShell'

export const STORAGE_CLOUD_SERVER_KEY = 'velmoCloudServer'
export const STORAGE_CLOUD_TOKEN_KEY = 'velmoCloudToken'
export const STORAGE_CLOUD_USER_KEY = 'velmoCloudUser'
/** Name of the token in the shell's secret store. */
export const SECRET_CLOUD_TOKEN_KEY = 'velmoCloudToken'

/** The service's address when the backend cannot tell it; the build's setting in the core is the same. */
export const FALLBACK_CLOUD_SERVER = 'https://cloud.velmo.app'
/** The address of the former local development service, which stored settings may still name. */
export const LEGACY_DEV_SERVER = 'http://127.0.0.1:8787'

export const CODE_RETRY_SECONDS = 60

export const PHONE_RULE = /^1[3-9]\d{9}$/
export const CODE_RULE = /^\d{6}$/

/** A theme waiting for sign-in: the gallery's whole record, of which the dialog shows the name. */
export interface CloudThemeRef {
  id: string
  name: string
}

export function phoneDigits(text: string): string {
  return text.replace(/\D+/g, '').slice(0, 11)
}

export function codeDigits(text: string): string {
  return text.replace(/\D+/g, '').slice(0, 6)
}

export function maskPhone(phone: string): string {
  return phone.slice(0, 3) + '****' + phone.slice(-4)
}

export function trimSlashes(address: string): string {
  return address.replace(/\/+$/, '')
}

/** The starting base address from the stored setting. */
export function initialServer(stored: string | null | undefined, fallback: string): string {
  const text = (stored ?? '').trim()
  return text === '' || text === LEGACY_DEV_SERVER ? fallback : text
}

/** The X-Velmo-Device header: platform, arch, OS version and brand, form-encoded. */
export function describeDevice(appPlatform: string | null | undefined, webPlatform: string, userAgent: string): string {
  let platform: string
  if (appPlatform === 'macos') platform = 'darwin'
  else if (appPlatform === 'windows') platform = 'win32'
  else platform = webPlatform ? webPlatform.toLowerCase() : 'unknown'

  let arch: string | null = null
  if (platform === 'darwin') arch = 'unknown'
  else if (platform === 'win32' && /wow64|win64|x64/i.test(userAgent)) arch = 'x86_64'

  let osVersion: string | null = null
  if (platform === 'darwin') {
    const m = /Mac OS X ([\d._]+)/.exec(userAgent)
    if (m) osVersion = m[1]!.replace(/_/g, '.')
  } else if (platform === 'win32') {
    const m = /Windows NT ([\d.]+)/.exec(userAgent)
    if (m) osVersion = m[1]!
  } else {
    const open = userAgent.indexOf('(')
    const semi = open < 0 ? -1 : userAgent.indexOf(';', open + 1)
    const close = semi < 0 ? -1 : userAgent.indexOf(')', semi + 1)
    if (close >= 0) osVersion = userAgent.slice(open + 1, close)
  }

  const form = new URLSearchParams()
  form.append('platform', platform)
  if (arch) form.append('arch', arch)
  if (osVersion) form.append('osVersion', osVersion)
  if (platform === 'darwin') form.append('brand', 'Apple')
  return form.toString()
}

/** The `error` of a JSON answer, else "HTTP " + status. */
export async function cloudErrorText(res: BridgeResponse): Promise<string> {
  try {
    const body = (await res.json()) as { error?: unknown } | null
    if (body && typeof body.error === 'string' && body.error !== '') return body.error
  } catch {
    // a body that is not JSON says nothing more than its status
  }
  return `HTTP ${res.status}`
}

async function readJsonOr<T>(res: BridgeResponse, fallback: T): Promise<T> {
  try {
    const value = (await res.json()) as T | null
    return value && typeof value === 'object' ? value : fallback
  } catch {
    return fallback
  }
}

type Listener = () => void

export function createCloudAccount(bridge: Bridge, shell: PageShell, env: PageEnv) {
  const { appendLog } = shell
  const storage = env.storage

  const state = reactive({
    /** The backend's default address, once asked. */
    defaultServer: '',
    cloudServer: '',
    cloudToken: '',
    cloudUser: readStored(storage, STORAGE_CLOUD_USER_KEY) ?? '',
    /** The token has been read from the secret store; before that the account area shows nothing. */
    ready: false,
    phoneInput: '',
    codeInput: '',
    codeSending: false,
    codeCountdown: 0,
    cloudBusy: false,
    loginOpen: false,
    loginError: '',
    loginHint: '',
    pendingCloudTheme: null as CloudThemeRef | null,
    pendingCustomCreate: false,
  })

  const signedIn = computed(() => state.cloudToken !== '')
  const cloudBase = computed(() => trimSlashes(state.cloudServer || state.defaultServer || FALLBACK_CLOUD_SERVER))
  const deviceDescription = computed(() =>
    describeDevice(shell.state.appInfo?.platform, env.navigatorPlatform, env.userAgent),
  )
  const phoneValid = computed(() => PHONE_RULE.test(state.phoneInput.trim()))

  const scope = effectScope(true)
  let countdownTimer: ReturnType<typeof setInterval> | null = null
  /** Counts changes of token, base address and device description; late answers compare against it. */
  let generation = 0
  const changeListeners: Listener[] = []
  const baseListeners: Listener[] = []
  const forgetListeners: Listener[] = []
  // Secret store writes leave in order, so a sign-out never overtakes the sign-in it undoes.
  let secretWrites: Promise<unknown> = Promise.resolve()

  function queueSecret(op: () => Promise<void>): void {
    secretWrites = secretWrites.then(op).catch(() => {
      // the token then lasts only as long as the page; storage failures are not shown
    })
  }

  function storeToken(token: string): void {
    queueSecret(() => (token ? bridge.secretSet(SECRET_CLOUD_TOKEN_KEY, token) : bridge.secretDelete(SECRET_CLOUD_TOKEN_KEY)))
  }

  function cloudFetch(path: string, init: BridgeFetchInit = {}): Promise<BridgeResponse> {
    const headers: Record<string, string> = { ...((init.headers as Record<string, string> | undefined) ?? {}) }
    if (state.cloudToken) headers.Authorization = 'Bearer ' + state.cloudToken
    headers['X-Velmo-Device'] = deviceDescription.value
    return bridge.fetch(cloudBase.value + path, { ...init, headers })
  }

  function withAccessToken(url: string): string {
    if (!url || !state.cloudToken) return url
    try {
      const base = new URL(cloudBase.value)
      const resolved = new URL(url, base)
      if (resolved.hostname !== base.hostname || resolved.port !== base.port) return url
      resolved.searchParams.set('access_token', state.cloudToken)
      return resolved.href
    } catch {
      return url
    }
  }

  function forgetCloudLogin(): void {
    state.cloudToken = ''
    state.cloudUser = ''
    for (const fn of forgetListeners) fn()
    writeStored(storage, STORAGE_CLOUD_TOKEN_KEY, null)
    writeStored(storage, STORAGE_CLOUD_USER_KEY, null)
    storeToken('')
  }

  function openLogin(hint: string, theme: CloudThemeRef | null, custom?: boolean): void {
    state.loginError = ''
    state.loginHint = hint
    state.pendingCloudTheme = theme
    if (custom !== undefined) state.pendingCustomCreate = custom
    state.loginOpen = true
  }

  function closeLogin(): void {
    state.loginOpen = false
    state.pendingCloudTheme = null
    state.pendingCustomCreate = false
    state.loginHint = ''
  }

  function onPhoneInput(text: string): void {
    state.phoneInput = phoneDigits(text)
  }

  function onCodeInput(text: string): void {
    state.codeInput = codeDigits(text)
  }

  function startCountdown(seconds: number): void {
    state.codeCountdown = seconds
    if (countdownTimer !== null) return
    countdownTimer = setInterval(() => {
      state.codeCountdown = Math.max(0, state.codeCountdown - 1)
      if (state.codeCountdown === 0 && countdownTimer !== null) {
        clearInterval(countdownTimer)
        countdownTimer = null
      }
    }, 1000)
  }

  /** The address the dialog's requests go to: the setting as it is, or the default. */
  function dialogBase(): string {
    return trimSlashes(state.cloudServer.trim()) || trimSlashes(state.defaultServer || FALLBACK_CLOUD_SERVER)
  }

  async function sendSmsCode(): Promise<void> {
    const phone = state.phoneInput.trim()
    if (!PHONE_RULE.test(phone)) {
      state.loginError = '请输入正确的内地手机号'
      return
    }
    state.codeSending = true
    state.loginError = ''
    try {
      const res = await bridge.fetch(dialogBase() + '/api/sms/send', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ phone }),
      })
      if (!res.ok) {
        const t = await cloudErrorText(res)
        appendLog('发送验证码失败：' + t, 'error')
        state.loginError = t
        return
      }
      const answer = await readJsonOr<{ devCode?: unknown; retryAfterSeconds?: unknown }>(res, {})
      const devCode = answer.devCode
      if (typeof devCode === 'string' && CODE_RULE.test(devCode)) state.codeInput = devCode
      const retry = Number(answer.retryAfterSeconds)
      startCountdown(Math.ceil(Math.max(CODE_RETRY_SECONDS, Number.isFinite(retry) ? retry : 0)))
      const echoed = devCode !== undefined && devCode !== null && devCode !== ''
      appendLog('验证码已发送至 ' + maskPhone(phone) + (echoed ? '（本地联调回显，未发短信）' : ''), 'success')
    } catch (err) {
      const text = errorText(err)
      appendLog('发送验证码失败：' + text, 'error')
      state.loginError = '无法连接服务器：' + text
    } finally {
      state.codeSending = false
    }
  }

  async function signIn(): Promise<void> {
    const phone = state.phoneInput.trim()
    const code = state.codeInput.trim()
    if (!PHONE_RULE.test(phone) || !CODE_RULE.test(code)) {
      const text = '请填写手机号和 6 位短信验证码'
      appendLog(text, 'error')
      state.loginError = text
      return
    }
    state.cloudBusy = true
    state.loginError = ''
    try {
      const base = dialogBase()
      writeStored(storage, STORAGE_CLOUD_SERVER_KEY, base)
      state.cloudServer = base
      const res = await bridge.fetch(base + '/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ phone, code }),
      })
      if (!res.ok) {
        const t = '登录失败：' + (await cloudErrorText(res))
        appendLog('云端登录失败：' + t, 'error')
        state.loginError = t
        return
      }
      const answer = (await res.json()) as { token?: unknown; username?: unknown } | null
      const token = typeof answer?.token === 'string' ? answer.token : ''
      if (token === '') {
        // A success without a token would claim a sign-in that did not happen.
        const t = '登录失败：服务未返回登录凭证'
        appendLog('云端登录失败：' + t, 'error')
        state.loginError = t
        return
      }
      const username = typeof answer?.username === 'string' && answer.username !== '' ? answer.username : maskPhone(phone)
      state.cloudToken = token
      state.cloudUser = username
      storeToken(token)
      writeStored(storage, STORAGE_CLOUD_USER_KEY, username)
      state.codeInput = ''
      state.loginOpen = false
      state.loginHint = ''
      appendLog('云端登录成功：' + username, 'success')
    } catch (err) {
      const text = errorText(err)
      appendLog('云端登录失败：' + text, 'error')
      state.loginError = '无法连接：' + text
    } finally {
      state.cloudBusy = false
    }
  }

  async function refreshCloudUser(): Promise<void> {
    if (!state.cloudToken) return
    const asked = generation
    try {
      const res = await cloudFetch('/api/me')
      if (asked !== generation) return
      if (res.status === 401) {
        forgetCloudLogin()
        return
      }
      if (!res.ok) return
      const answer = await readJsonOr<{ username?: unknown }>(res, {})
      if (asked !== generation) return
      if (typeof answer.username === 'string' && answer.username !== '') {
        state.cloudUser = answer.username
        writeStored(storage, STORAGE_CLOUD_USER_KEY, answer.username)
      }
    } catch {
      // an unreachable service leaves the sign-in as it is
    }
  }

  async function signOut(): Promise<void> {
    try {
      await cloudFetch('/api/logout', { method: 'POST' })
    } catch {
      // signing out here does not depend on the service hearing of it
    }
    forgetCloudLogin()
    appendLog('已退出云端登录', 'info')
  }

  /** The token from the secret store, moving one that an older version left in local storage. */
  async function readToken(): Promise<string> {
    const legacy = readStored(storage, STORAGE_CLOUD_TOKEN_KEY)
    if (legacy) {
      try {
        await bridge.secretSet(SECRET_CLOUD_TOKEN_KEY, legacy)
        writeStored(storage, STORAGE_CLOUD_TOKEN_KEY, null)
      } catch {
        // kept where it was until a later start can move it
      }
      return legacy
    }
    try {
      const stored = await bridge.secretGet(SECRET_CLOUD_TOKEN_KEY)
      return typeof stored === 'string' ? stored : ''
    } catch {
      return ''
    }
  }

  async function readDefaultServer(): Promise<string> {
    try {
      const answer = await bridge.cloudServer()
      if (typeof answer === 'string' && answer.trim() !== '') return answer.trim()
    } catch {
      // an older backend without the facility: the page's own default
    }
    return FALLBACK_CLOUD_SERVER
  }

  let started = false
  /** Reads the default address and the token, then starts the sign-in's followers. */
  async function start(): Promise<void> {
    if (started) return
    started = true
    const [defaultServer, token] = await Promise.all([
      readDefaultServer(),
      readToken(),
      shell.whenAppInfoSettled(),
    ])
    state.defaultServer = defaultServer
    state.cloudServer = initialServer(readStored(storage, STORAGE_CLOUD_SERVER_KEY), defaultServer)
    state.cloudToken = token
    state.ready = true
    scope.run(() => {
      const key = [() => state.cloudToken, cloudBase, deviceDescription]
      watch(key, () => void generation++, { flush: 'sync' })
      // Changes made together (a sign-in sets address and token) reach the followers once.
      watch(key, () => changed())
      watch(cloudBase, () => baseChanged())
    })
    changed()
    baseChanged()
  }

  function changed(): void {
    void refreshCloudUser()
    for (const fn of changeListeners) fn()
  }

  function baseChanged(): void {
    for (const fn of baseListeners) fn()
  }

  function dispose(): void {
    scope.stop()
    if (countdownTimer !== null) clearInterval(countdownTimer)
    countdownTimer = null
  }

  return {
    state,
    signedIn,
    cloudBase,
    deviceDescription,
    phoneValid,
    cloudFetch,
    withAccessToken,
    cloudErrorText,
    forgetCloudLogin,
    openLogin,
    closeLogin,
    onPhoneInput,
    onCodeInput,
    sendSmsCode,
    signIn,
    refreshCloudUser,
    signOut,
    start,
    dispose,
    /** Runs at start and after every change of token, base address or device description. */
    onCredentialsChanged: (fn: Listener) => void changeListeners.push(fn),
    /** Runs at start and after every change of the base address. */
    onBaseChanged: (fn: Listener) => void baseListeners.push(fn),
    /** Runs when the sign-in is forgotten, before the change above reaches anyone. */
    onForget: (fn: Listener) => void forgetListeners.push(fn),
    /** Completes when every secret store write so far has been answered. */
    secretWritesSettled: () => secretWrites,
  }
}

export type CloudAccount = ReturnType<typeof createCloudAccount>
