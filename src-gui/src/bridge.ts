// The page's only way out: calls to the backend's command table, its
// facilities (fetch, link opener, secret store) and its events. Three
// transports carry the same messages: the native web view, the dev-bridge
// WebSocket, and a scripted in-memory mock for tests.

export interface AppInfo {
  root: string
  nodePath: string
  cliPath: string
  platform: string
}

type Product = string | null

export interface Commands {
  get_app_info: { args: Record<string, never>; value: AppInfo }
  run_cli: { args: { command: string; args: string[]; product?: Product }; value: string }
  run_script_streaming: {
    args: { script: string; extraArgs: string[]; envVars?: Record<string, string> | null }
    value: string
  }
  run_powershell_script: {
    args: { script: string; extraArgs: string[]; envVars?: Record<string, string> | null }
    value: string
  }
  check_cdp_port: { args: { port: number }; value: boolean }
  cdp_switch_theme: { args: { port: number; themeId: string }; value: boolean }
  cdp_bg_opacity: { args: { port: number; value?: number | null; persist?: boolean | null }; value: number }
  cdp_entry_visible: { args: { port: number; value?: boolean | null }; value: boolean }
  sync_theme_state: { args: { product?: Product; themeId: string; bumpRevision?: boolean | null }; value: boolean }
  get_stored_theme: { args: { product?: Product }; value: string | null }
  get_persistence_state: { args: { product?: Product }; value: boolean | null }
  switch_theme_fast: { args: { themeId: string; port: number; product?: Product }; value: string }
  read_cloud_preview_cache: { args: { key: string }; value: string }
  write_cloud_preview_cache: { args: { key: string; data: string }; value: null }
  write_temp_file_base64: { args: { data: string; extension: string }; value: string }
  read_file_base64: { args: { path: string }; value: string }
  read_theme_preview: { args: { path: string }; value: string }
}

export interface FetchCall {
  requestId: string
  method: string
  url: string
  headers: Record<string, string>
  body: string | null
}

export interface FetchAnswer {
  status: number
  statusText: string
  headers: Record<string, string>
  body: string
}

export interface Facilities {
  'facility:fetch': { args: FetchCall; value: FetchAnswer }
  'facility:fetch_cancel': { args: { requestId: string }; value: null }
  'facility:open_url': { args: { url: string }; value: null }
  'facility:secret_get': { args: { key: string }; value: string | null }
  'facility:secret_set': { args: { key: string; value: string }; value: null }
  'facility:secret_delete': { args: { key: string }; value: null }
}

type Calls = Commands & Facilities
export type CallName = keyof Calls

export interface BridgeEvents {
  'script-output': string
}

export interface CallMessage {
  id: number
  cmd: string
  args: object
}

/** The backend's error text, unchanged, as the rejection of a call. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

/** The text to show for any failure: the backend's own text when it has one. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  try {
    return JSON.stringify(err) ?? String(err)
  } catch {
    return String(err)
  }
}

export interface BridgeFetchInit {
  method?: string
  headers?: Record<string, string> | [string, string][]
  body?: string | Uint8Array | ArrayBuffer | null
  signal?: AbortSignal
}

export class BridgeHeaders {
  private readonly map = new Map<string, string>()

  constructor(from: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(from)) this.map.set(k.toLowerCase(), String(v))
  }

  get(name: string): string | null {
    return this.map.get(name.toLowerCase()) ?? null
  }

  has(name: string): boolean {
    return this.map.has(name.toLowerCase())
  }

  forEach(fn: (value: string, name: string) => void): void {
    this.map.forEach((v, k) => fn(v, k))
  }

  entries(): IterableIterator<[string, string]> {
    return this.map.entries()
  }
}

export interface BridgeResponse {
  readonly status: number
  readonly statusText: string
  readonly ok: boolean
  readonly url: string
  readonly headers: BridgeHeaders
  text(): Promise<string>
  json<T = unknown>(): Promise<T>
  arrayBuffer(): Promise<ArrayBuffer>
}

export interface Bridge {
  invoke<K extends keyof Commands>(cmd: K, args: Commands[K]['args']): Promise<Commands[K]['value']>
  listen<E extends keyof BridgeEvents>(event: E, fn: (payload: BridgeEvents[E]) => void): () => void
  fetch(url: string, init?: BridgeFetchInit): Promise<BridgeResponse>
  openUrl(url: string): Promise<void>
  secretGet(key: string): Promise<string | null>
  secretSet(key: string, value: string): Promise<void>
  secretDelete(key: string): Promise<void>
}

// ---------------------------------------------------------------------------
// Base64 of bytes, the form every body takes on its way through the bridge.

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = ''
  const chunk = 0x8000
  for (let i = 0; i < bytes.length; i += chunk) {
    bin += String.fromCharCode(...bytes.subarray(i, i + chunk))
  }
  return btoa(bin)
}

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

function bodyToBase64(body: BridgeFetchInit['body']): string | null {
  if (body === undefined || body === null) return null
  if (typeof body === 'string') return bytesToBase64(new TextEncoder().encode(body))
  if (body instanceof Uint8Array) return bytesToBase64(body)
  return bytesToBase64(new Uint8Array(body))
}

function headersToRecord(headers: BridgeFetchInit['headers']): Record<string, string> {
  const out: Record<string, string> = {}
  if (!headers) return out
  const pairs = Array.isArray(headers) ? headers : Object.entries(headers)
  for (const [k, v] of pairs) out[k] = String(v)
  return out
}

// ---------------------------------------------------------------------------
// Transports move call messages out and answers/events in; the bridge core
// pairs answers with calls.

export interface TransportSink {
  receive(message: unknown): void
  /** The transport can carry nothing more; every open and later call fails with this text. */
  closed(reason: string): void
}

export interface Transport {
  start(sink: TransportSink): void
  send(call: CallMessage): void
}

interface Pending {
  resolve(value: unknown): void
  reject(err: BridgeError): void
}

export function createBridge(transport: Transport): Bridge {
  let nextId = 1
  let nextRequest = 1
  let closedReason: string | null = null
  const pending = new Map<number, Pending>()
  const listeners = new Map<string, Set<(payload: never) => void>>()

  const sink: TransportSink = {
    receive(message) {
      const msg = typeof message === 'string' ? safeParse(message) : message
      if (!msg || typeof msg !== 'object') return
      const m = msg as Record<string, unknown>
      if (typeof m.event === 'string') {
        const set = listeners.get(m.event)
        if (!set) return
        for (const fn of [...set]) {
          try {
            ;(fn as (p: unknown) => void)(m.payload)
          } catch {
            // one faulty listener must not keep the event from the others
          }
        }
        return
      }
      if (typeof m.id !== 'number') return
      const waiter = pending.get(m.id)
      if (!waiter) return
      pending.delete(m.id)
      if (m.ok === true) waiter.resolve(m.value === undefined ? null : m.value)
      else waiter.reject(new BridgeError(typeof m.error === 'string' ? m.error : errorText(m.error)))
    },
    closed(reason) {
      closedReason = reason
      for (const [id, waiter] of pending) {
        pending.delete(id)
        waiter.reject(new BridgeError(reason))
      }
    },
  }
  transport.start(sink)

  function call<K extends CallName>(cmd: K, args: Calls[K]['args']): Promise<Calls[K]['value']> {
    if (closedReason !== null) return Promise.reject(new BridgeError(closedReason))
    const id = nextId++
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
      try {
        transport.send({ id, cmd, args })
      } catch (err) {
        pending.delete(id)
        reject(new BridgeError(errorText(err)))
      }
    })
  }

  async function bridgeFetch(url: string, init: BridgeFetchInit = {}): Promise<BridgeResponse> {
    const requestId = `fetch-${nextRequest++}`
    const signal = init.signal
    if (signal?.aborted) throw new BridgeError('Request cancelled')
    const onAbort = () => {
      call('facility:fetch_cancel', { requestId }).catch(() => {})
    }
    signal?.addEventListener('abort', onAbort, { once: true })
    try {
      const answer = await call('facility:fetch', {
        requestId,
        method: (init.method ?? 'GET').toUpperCase(),
        url,
        headers: headersToRecord(init.headers),
        body: bodyToBase64(init.body),
      })
      return makeResponse(url, answer)
    } finally {
      signal?.removeEventListener('abort', onAbort)
    }
  }

  return {
    invoke: (cmd, args) => call(cmd, args),
    listen(event, fn) {
      let set = listeners.get(event)
      if (!set) listeners.set(event, (set = new Set()))
      const entry = fn as (payload: never) => void
      set.add(entry)
      return () => {
        set.delete(entry)
      }
    },
    fetch: bridgeFetch,
    async openUrl(url) {
      await call('facility:open_url', { url })
    },
    secretGet: (key) => call('facility:secret_get', { key }),
    async secretSet(key, value) {
      await call('facility:secret_set', { key, value })
    },
    async secretDelete(key) {
      await call('facility:secret_delete', { key })
    },
  }
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

function makeResponse(url: string, answer: FetchAnswer): BridgeResponse {
  const bytes = base64ToBytes(answer.body ?? '')
  const status = answer.status
  return {
    status,
    statusText: answer.statusText ?? '',
    ok: status >= 200 && status <= 299,
    url,
    headers: new BridgeHeaders(answer.headers ?? {}),
    async text() {
      return new TextDecoder('utf-8').decode(bytes)
    },
    async json<T>() {
      return JSON.parse(new TextDecoder('utf-8').decode(bytes)) as T
    },
    async arrayBuffer() {
      return bytes.slice().buffer
    },
  }
}

// ---------------------------------------------------------------------------
// Native transport: the wxWidgets shell's script message handler out, and
// window.__velmoBridge.receive(...) run by the shell in.

interface NativeHost {
  webkit?: { messageHandlers?: { velmo?: { postMessage(text: string): void } } }
  chrome?: { webview?: { postMessage(text: string): void } }
  __velmoBridge?: { receive(message: unknown): void }
}

export function createNativeTransport(host: NativeHost): Transport | null {
  const webkit = host.webkit?.messageHandlers?.velmo
  const webview = host.chrome?.webview
  const post = webkit
    ? (text: string) => webkit.postMessage(text)
    : webview
      ? (text: string) => webview.postMessage(text)
      : null
  if (!post) return null
  return {
    start(sink) {
      host.__velmoBridge = { receive: (message) => sink.receive(message) }
    },
    send(call) {
      post(JSON.stringify(call))
    },
  }
}

// ---------------------------------------------------------------------------
// Dev-bridge transport: a loopback WebSocket to tools/dev-bridge.

interface SocketLike {
  readyState: number
  send(text: string): void
  close(): void
  onopen: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  onclose: ((ev: unknown) => void) | null
  onerror: ((ev: unknown) => void) | null
}

type SocketFactory = (url: string) => SocketLike

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]'])

/**
 * The dev bridge runs every command with the user's rights, and the page sends
 * secrets through it, so the page only ever talks to one on this machine.
 */
export function checkDevBridgeUrl(text: string): string | null {
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return null
  }
  if (url.protocol !== 'ws:' || !LOOPBACK_HOSTS.has(url.hostname)) return null
  return url.href
}

export function createDevBridgeTransport(url: string, open: SocketFactory): Transport {
  const OPEN = 1
  let socket: SocketLike | null = null
  let queue: string[] = []
  let sinkRef: TransportSink | null = null
  let done = false

  const fail = (reason: string) => {
    if (done) return
    done = true
    queue = []
    sinkRef?.closed(reason)
  }

  return {
    start(sink) {
      sinkRef = sink
      try {
        socket = open(url)
      } catch (err) {
        fail(`Dev bridge connection failed: ${errorText(err)}`)
        return
      }
      socket.onopen = () => {
        const waiting = queue
        queue = []
        for (const text of waiting) socket?.send(text)
      }
      socket.onmessage = (ev) => {
        if (typeof ev.data === 'string') sink.receive(ev.data)
      }
      socket.onerror = () => fail('Dev bridge connection failed')
      socket.onclose = () => fail('Dev bridge connection closed')
    },
    send(call) {
      if (done || !socket) throw new BridgeError('Dev bridge connection closed')
      const text = JSON.stringify(call)
      if (socket.readyState === OPEN) socket.send(text)
      else queue.push(text)
    },
  }
}

// ---------------------------------------------------------------------------
// Scripted mock: answers each call from a table of handlers, records every
// call and lets the test send events. The same object drives Vitest and a
// page opened by Playwright with window.__VELMO_MOCK_BRIDGE__ set.

export type MockHandler = ((args: Record<string, unknown>, cmd: string) => unknown) | { value: unknown }
export type MockScript = Record<string, MockHandler>

export interface MockCall {
  cmd: string
  args: Record<string, unknown>
}

export interface MockBridge extends Bridge {
  readonly calls: MockCall[]
  script: MockScript
  emit<E extends keyof BridgeEvents>(event: E, payload: BridgeEvents[E]): void
  /** Calls of one command, in order. */
  callsOf(cmd: string): Record<string, unknown>[]
}

export function createMockBridge(script: MockScript = {}): MockBridge {
  const calls: MockCall[] = []
  let sinkRef: TransportSink | null = null
  let mock: MockBridge | null = null

  const transport: Transport = {
    start(sink) {
      sinkRef = sink
    },
    send(call) {
      const args = JSON.parse(JSON.stringify(call.args ?? {})) as Record<string, unknown>
      calls.push({ cmd: call.cmd, args })
      const handler = mock?.script[call.cmd]
      const answer = (async () => {
        if (handler === undefined) throw new BridgeError(`unknown command: ${call.cmd}`)
        if (typeof handler === 'function') return handler(args, call.cmd)
        return handler.value
      })()
      answer.then(
        (value) => sinkRef?.receive({ id: call.id, ok: true, value: value === undefined ? null : value }),
        (err) => sinkRef?.receive({ id: call.id, ok: false, error: errorText(err) }),
      )
    },
  }

  mock = Object.assign(createBridge(transport), {
    calls,
    script,
    emit<E extends keyof BridgeEvents>(event: E, payload: BridgeEvents[E]) {
      sinkRef?.receive({ event, payload })
    },
    callsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args)
    },
  })
  return mock
}

// ---------------------------------------------------------------------------
// Choosing the transport for the page as it was opened.

interface PageHost extends NativeHost {
  __VELMO_MOCK_BRIDGE__?: { script?: MockScript; bridge?: MockBridge }
  location?: { search: string }
  WebSocket?: new (url: string) => SocketLike
}

function unavailable(reason: string): Transport {
  return {
    start(sink) {
      sink.closed(reason)
    },
    send() {
      throw new BridgeError(reason)
    },
  }
}

export function selectBridge(host: PageHost): Bridge {
  const mock = host.__VELMO_MOCK_BRIDGE__
  if (mock) {
    const bridge = createMockBridge(mock.script ?? {})
    mock.bridge = bridge
    return bridge
  }
  const native = createNativeTransport(host)
  if (native) return createBridge(native)
  const param = new URLSearchParams(host.location?.search ?? '').get('devBridge')
  if (param !== null) {
    const url = checkDevBridgeUrl(param)
    const Socket = host.WebSocket
    if (!url) return createBridge(unavailable('Refused dev bridge address: only ws:// on loopback is allowed'))
    if (!Socket) return createBridge(unavailable('WebSocket is not available'))
    return createBridge(createDevBridgeTransport(url, (u) => new Socket(u)))
  }
  return createBridge(unavailable('No backend connection'))
}

// ---------------------------------------------------------------------------
// One small typed wrapper per command, so callers name arguments once.

export function createCommands(bridge: Bridge) {
  const inv: Bridge['invoke'] = (cmd, args) => bridge.invoke(cmd, args)
  return {
    getAppInfo: () => inv('get_app_info', {}),
    runCli: (command: string, args: string[], product: Product = null) =>
      inv('run_cli', { command, args, product }),
    runScriptStreaming: (script: string, extraArgs: string[], envVars: Record<string, string> | null = null) =>
      inv('run_script_streaming', { script, extraArgs, envVars }),
    runPowershellScript: (script: string, extraArgs: string[], envVars: Record<string, string> | null = null) =>
      inv('run_powershell_script', { script, extraArgs, envVars }),
    checkCdpPort: (port: number) => inv('check_cdp_port', { port }),
    cdpSwitchTheme: (port: number, themeId: string) => inv('cdp_switch_theme', { port, themeId }),
    cdpBgOpacity: (port: number, value: number | null, persist?: boolean) =>
      inv('cdp_bg_opacity', persist === undefined ? { port, value } : { port, value, persist }),
    cdpEntryVisible: (port: number, value: boolean | null = null) => inv('cdp_entry_visible', { port, value }),
    syncThemeState: (product: Product, themeId: string, bumpRevision: boolean) =>
      inv('sync_theme_state', { product, themeId, bumpRevision }),
    getStoredTheme: (product: Product) => inv('get_stored_theme', { product }),
    getPersistenceState: (product: Product) => inv('get_persistence_state', { product }),
    switchThemeFast: (themeId: string, port: number, product: Product) =>
      inv('switch_theme_fast', { themeId, port, product }),
    readCloudPreviewCache: (key: string) => inv('read_cloud_preview_cache', { key }),
    writeCloudPreviewCache: (key: string, data: string) => inv('write_cloud_preview_cache', { key, data }),
    writeTempFileBase64: (data: string, extension: string) => inv('write_temp_file_base64', { data, extension }),
    readFileBase64: (path: string) => inv('read_file_base64', { path }),
    readThemePreview: (path: string) => inv('read_theme_preview', { path }),
  }
}

export type VelmoCommands = ReturnType<typeof createCommands>
