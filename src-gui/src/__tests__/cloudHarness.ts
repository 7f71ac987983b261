// A page wired to a scripted cloud: routes for the fetch facility, a secret
// store in a map, and theme records, for the account, custom-skin and gallery
// tests.

import type { MockScript } from '../bridge'
import type { CloudTheme } from '../stores/cloudGallery'
import {
  baseScript,
  CLOUD,
  cloudFetch,
  FakeStorage,
  settle,
  startPage,
  type CloudRequest,
  type CloudRoute,
  type HostScriptOptions,
  type TestPage,
} from './harness'

export { CLOUD }

/** A promise the test opens by hand, to hold an answer back. */
export function gate<T = void>() {
  let open!: (value: T) => void
  const promise = new Promise<T>((resolve) => (open = resolve))
  return { promise, open }
}

export function theme(n: number, over: Partial<CloudTheme> = {}): CloudTheme {
  const id = `theme-${n}`
  return {
    id,
    name: `主题${n}`,
    previewUrl: `${CLOUD}/assets/${id}/preview.webp?sig=p${n}`,
    heroUrl: `${CLOUD}/assets/${id}/hero.webp?sig=h${n}`,
    manifestUrl: `${CLOUD}/assets/${id}/manifest.json?sig=m${n}`,
    sha256: n.toString(16).padStart(64, '0'),
    bytes: 1000 + n,
    ...over,
  }
}

export function themes(from: number, count: number): CloudTheme[] {
  return Array.from({ length: count }, (_, i) => theme(from + i))
}

export const MANIFEST = (id: string, hero = 'hero.webp') => JSON.stringify({ id, name: id, hero })

export interface CloudOptions {
  host?: HostScriptOptions
  routes?: Record<string, CloudRoute>
  /** The secret store's contents at start. */
  secrets?: Record<string, string>
  secretsFail?: boolean
  storage?: Record<string, string>
  /** The catalogue served on /api/themes; its pages follow limit and offset. */
  catalogue?: CloudTheme[]
  /** Answers of the backend commands, besides the base script's. */
  script?: MockScript
}

export interface CloudTestPage extends TestPage {
  /** The requests the page made while starting. */
  startup: CloudRequest[]
  /** The requests since. */
  requests: CloudRequest[]
  secrets: Map<string, string>
  routes: Record<string, CloudRoute>
  /** Requests to one path, in order. */
  requestsTo(path: string): CloudRequest[]
}

/** Serves pages of a catalogue the way the service does. */
export function catalogueRoute(list: CloudTheme[]): CloudRoute {
  return (req) => {
    const limit = Number(req.url.searchParams.get('limit'))
    const offset = Number(req.url.searchParams.get('offset'))
    return { json: { themes: list.slice(offset, offset + limit), hasMore: offset + limit < list.length } }
  }
}

export async function startCloudPage(o: CloudOptions = {}): Promise<CloudTestPage> {
  const requests: CloudRequest[] = []
  const secrets = new Map(Object.entries(o.secrets ?? {}))
  const routes: Record<string, CloudRoute> = {
    'GET /api/themes': catalogueRoute(o.catalogue ?? []),
    'GET /api/me': { status: 200, json: { username: '' } },
    'POST /api/logout': { json: { ok: true } },
    ...o.routes,
  }
  const script: MockScript = {
    ...baseScript(o.host),
    'facility:fetch': cloudFetch(routes, requests),
    'facility:secret_get': (a) => {
      if (o.secretsFail) throw new Error('no secret service')
      return secrets.get(String(a.key)) ?? null
    },
    'facility:secret_set': (a) => {
      if (o.secretsFail) throw new Error('no secret service')
      secrets.set(String(a.key), String(a.value))
      return null
    },
    'facility:secret_delete': (a) => {
      if (o.secretsFail) throw new Error('no secret service')
      secrets.delete(String(a.key))
      return null
    },
    read_cloud_preview_cache: () => {
      throw new Error('missing')
    },
    write_cloud_preview_cache: { value: null },
    write_temp_file_base64: (a) => `/tmp/velmo_upload_1.${String(a.extension).toLowerCase() || 'bin'}`,
    ...o.script,
  }
  const t = await startPage(script, { storage: new FakeStorage(o.storage ?? {}) })
  const startup = requests.splice(0)
  return Object.assign(t, {
    startup,
    requests,
    secrets,
    routes,
    requestsTo: (path: string) => requests.filter((r) => r.url.pathname === path),
  })
}

/** Signs in through the dialog with the service's echoed code. */
export async function signInThroughDialog(t: CloudTestPage, phone = '13800138000', token = 'tok-1'): Promise<void> {
  t.routes['POST /api/sms/send'] = { json: { devCode: '123456', retryAfterSeconds: 60 } }
  t.routes['POST /api/login'] = { json: { token, username: '测试用户' } }
  const a = t.page.account
  if (!a.state.loginOpen) a.openLogin('', null)
  a.onPhoneInput(phone)
  await a.sendSmsCode()
  await a.signIn()
  await settle()
}

export { settle }
