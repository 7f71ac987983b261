import { describe, expect, it, vi } from 'vitest'
import {
  BridgeError,
  checkDevBridgeUrl,
  createBridge,
  createCommands,
  createDevBridgeTransport,
  createMockBridge,
  createNativeTransport,
  selectBridge,
  type CallMessage,
  type TransportSink,
} from '../bridge'
import { settle } from './harness'

/** A transport whose far side the test plays by hand. */
function handTransport() {
  const sent: CallMessage[] = []
  let sink: TransportSink | null = null
  const transport = {
    start(s: TransportSink) {
      sink = s
    },
    send(call: CallMessage) {
      sent.push(JSON.parse(JSON.stringify(call)) as CallMessage)
    },
  }
  return { transport, sent, far: () => sink! }
}

describe('bridge core', () => {
  it('pairs answers with calls by id, in any order, each exactly once', async () => {
    const { transport, sent, far } = handTransport()
    const bridge = createBridge(transport)
    const a = bridge.invoke('check_cdp_port', { port: 9341 })
    const b = bridge.invoke('get_stored_theme', { product: 'codex' })
    const c = bridge.invoke('run_cli', { command: 'doctor', args: [], product: null })
    expect(sent).toEqual([
      { id: 1, cmd: 'check_cdp_port', args: { port: 9341 } },
      { id: 2, cmd: 'get_stored_theme', args: { product: 'codex' } },
      { id: 3, cmd: 'run_cli', args: { command: 'doctor', args: [], product: null } },
    ])
    far().receive({ id: 3, ok: false, error: 'CLI command failed (exit 1): 没有找到' })
    far().receive({ id: 2, ok: true, value: null })
    far().receive({ id: 2, ok: true, value: 'late duplicate' })
    far().receive({ id: 99, ok: true, value: 'nobody asked' })
    far().receive('{"id":1,"ok":true,"value":true}')
    await expect(a).resolves.toBe(true)
    await expect(b).resolves.toBeNull()
    const err = await c.catch((e: unknown) => e)
    expect(err).toBeInstanceOf(BridgeError)
    expect((err as Error).message).toBe('CLI command failed (exit 1): 没有找到')
  })

  it('delivers events to every listener until it unsubscribes', () => {
    const { transport, far } = handTransport()
    const bridge = createBridge(transport)
    const one = vi.fn()
    const two = vi.fn(() => {
      throw new Error('listener bug')
    })
    const stopOne = bridge.listen('script-output', one)
    bridge.listen('script-output', two)
    far().receive({ event: 'script-output', payload: 'line a' })
    stopOne()
    far().receive({ event: 'script-output', payload: 'line b' })
    far().receive({ event: 'other', payload: 'x' })
    expect(one.mock.calls).toEqual([['line a']])
    expect(two.mock.calls).toEqual([['line a'], ['line b']])
  })

  it('a transport that closes fails open and later calls with its reason', async () => {
    const { transport, far } = handTransport()
    const bridge = createBridge(transport)
    const open = bridge.invoke('get_app_info', {})
    far().closed('Dev bridge connection closed')
    await expect(open).rejects.toThrow('Dev bridge connection closed')
    await expect(bridge.invoke('get_app_info', {})).rejects.toThrow('Dev bridge connection closed')
  })

  it('a transport that throws on send fails that call only', async () => {
    const bridge = createBridge({
      start() {},
      send() {
        throw new Error('postMessage failed')
      },
    })
    await expect(bridge.invoke('get_app_info', {})).rejects.toThrow('postMessage failed')
  })
})

describe('command wrappers send the documented argument keys', () => {
  it.each([
    ['getAppInfo', [], 'get_app_info', {}],
    ['runCli', ['doctor', ['--app', 'x'], 'trae'], 'run_cli', { command: 'doctor', args: ['--app', 'x'], product: 'trae' }],
    ['runScriptStreaming', ['a.command', ['1'], null], 'run_script_streaming', { script: 'a.command', extraArgs: ['1'], envVars: null }],
    ['cdpBgOpacity', [9341, null], 'cdp_bg_opacity', { port: 9341, value: null }],
    ['cdpBgOpacity', [9341, 50, true], 'cdp_bg_opacity', { port: 9341, value: 50, persist: true }],
    ['cdpEntryVisible', [9341], 'cdp_entry_visible', { port: 9341, value: null }],
    ['syncThemeState', ['codex', 't', false], 'sync_theme_state', { product: 'codex', themeId: 't', bumpRevision: false }],
    ['switchThemeFast', ['t', 9341, 'codex'], 'switch_theme_fast', { themeId: 't', port: 9341, product: 'codex' }],
    ['getPersistenceState', ['doubao'], 'get_persistence_state', { product: 'doubao' }],
    ['writeCloudPreviewCache', ['k.jpg', 'AAEC'], 'write_cloud_preview_cache', { key: 'k.jpg', data: 'AAEC' }],
    ['writeTempFileBase64', ['AAEC', 'png'], 'write_temp_file_base64', { data: 'AAEC', extension: 'png' }],
  ] as const)('%s → %s', async (method, args, cmd, sent) => {
    const mock = createMockBridge({ [cmd]: { value: null } })
    const cmds = createCommands(mock) as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>
    await cmds[method]!(...args)
    expect(mock.calls).toEqual([{ cmd, args: sent }])
  })

  it('the mock refuses a command it has no answer for', async () => {
    const mock = createMockBridge({})
    await expect(mock.invoke('read_file_base64', { path: '/x' })).rejects.toThrow('unknown command: read_file_base64')
  })
})

describe('fetch facility', () => {
  it('sends method, headers and the body as Base64; answers a Response-like object', async () => {
    const mock = createMockBridge({
      'facility:fetch': {
        value: {
          status: 201,
          statusText: 'Created',
          headers: { 'content-type': 'application/json' },
          body: btoa(String.fromCharCode(...new TextEncoder().encode('{"名":"值"}'))),
        },
      },
    })
    const res = await mock.fetch('https://cloud.test/api/x', {
      method: 'post',
      headers: { Authorization: 'Bearer t', 'X-Device': 'd' },
      body: '你好',
    })
    expect(mock.calls).toEqual([
      {
        cmd: 'facility:fetch',
        args: {
          requestId: 'fetch-1',
          method: 'POST',
          url: 'https://cloud.test/api/x',
          headers: { Authorization: 'Bearer t', 'X-Device': 'd' },
          body: '5L2g5aW9',
        },
      },
    ])
    expect(res.status).toBe(201)
    expect(res.ok).toBe(true)
    expect(res.statusText).toBe('Created')
    expect(res.headers.get('Content-Type')).toBe('application/json')
    expect(await res.json()).toEqual({ 名: '值' })
    expect(await res.text()).toBe('{"名":"值"}')
    expect(new Uint8Array(await res.arrayBuffer())[0]).toBe(0x7b)
  })

  it.each([
    [199, false],
    [200, true],
    [299, true],
    [304, false],
    [404, false],
  ])('status %i → ok %s', async (status, ok) => {
    const mock = createMockBridge({ 'facility:fetch': { value: { status, statusText: '', headers: {}, body: '' } } })
    const res = await mock.fetch('http://127.0.0.1:1/')
    expect(res.ok).toBe(ok)
    expect(await res.text()).toBe('')
    expect(mock.callsOf('facility:fetch')[0]).toMatchObject({ method: 'GET', headers: {}, body: null })
  })

  it('binary bodies go through unchanged', async () => {
    const mock = createMockBridge({ 'facility:fetch': (a) => ({ status: 200, statusText: 'OK', headers: {}, body: a.body }) })
    const bytes = new Uint8Array(256).map((_, i) => i)
    const res = await mock.fetch('https://x/', { method: 'PUT', body: bytes })
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(bytes)
  })

  it('abort asks the backend to cancel that request; the fetch fails as cancelled', async () => {
    let answerFetch: (v: unknown) => void = () => {}
    const mock = createMockBridge({
      'facility:fetch': () => new Promise((_, reject) => (answerFetch = reject)),
      'facility:fetch_cancel': () => {
        answerFetch(new Error('Request cancelled'))
        return null
      },
    })
    const ctl = new AbortController()
    const pending = mock.fetch('https://slow/', { signal: ctl.signal })
    await settle()
    ctl.abort()
    await expect(pending).rejects.toThrow('Request cancelled')
    expect(mock.calls.map((c) => c.cmd)).toEqual(['facility:fetch', 'facility:fetch_cancel'])
    expect(mock.calls[1]!.args).toEqual({ requestId: mock.calls[0]!.args.requestId })
    // an already aborted signal sends nothing
    await expect(mock.fetch('https://x/', { signal: ctl.signal })).rejects.toThrow('Request cancelled')
    expect(mock.calls).toHaveLength(2)
  })

  it('refusals come back as the backend text', async () => {
    const mock = createMockBridge({
      'facility:fetch': () => {
        throw new Error('Unsupported URL scheme: file')
      },
    })
    await expect(mock.fetch('file:///etc/passwd')).rejects.toThrow('Unsupported URL scheme: file')
  })

  it('link opener and secret store use their facilities', async () => {
    const store = new Map<string, string>()
    const mock = createMockBridge({
      'facility:open_url': { value: null },
      'facility:secret_get': (a) => store.get(String(a.key)) ?? null,
      'facility:secret_set': (a) => void store.set(String(a.key), String(a.value)),
      'facility:secret_delete': (a) => void store.delete(String(a.key)),
    })
    await mock.openUrl('https://velmo.app/')
    await mock.secretSet('velmoCloudToken', 's3cret')
    expect(await mock.secretGet('velmoCloudToken')).toBe('s3cret')
    await mock.secretDelete('velmoCloudToken')
    expect(await mock.secretGet('velmoCloudToken')).toBeNull()
    expect(mock.calls.map((c) => c.cmd)).toEqual([
      'facility:open_url',
      'facility:secret_set',
      'facility:secret_get',
      'facility:secret_delete',
      'facility:secret_get',
    ])
  })
})

describe('native transport', () => {
  it.each([
    ['WebKit message handler', 'webkit'],
    ['WebView2', 'webview'],
  ])('%s: posts JSON text and takes answers through window.__velmoBridge', async (_name, kind) => {
    const posted: string[] = []
    const post = { postMessage: (text: string) => void posted.push(text) }
    const host: Record<string, unknown> =
      kind === 'webkit' ? { webkit: { messageHandlers: { velmo: post } } } : { chrome: { webview: post } }
    const bridge = selectBridge(host)
    const receiver = host.__velmoBridge as { receive(m: unknown): void }
    expect(typeof receiver.receive).toBe('function')
    const info = bridge.invoke('get_app_info', {})
    expect(posted).toEqual(['{"id":1,"cmd":"get_app_info","args":{}}'])
    const lines: string[] = []
    bridge.listen('script-output', (p) => void lines.push(p))
    receiver.receive({ event: 'script-output', payload: 'hello' })
    receiver.receive({ id: 1, ok: true, value: { root: '/r', nodePath: 'n', cliPath: 'c', platform: 'macos' } })
    await expect(info).resolves.toMatchObject({ platform: 'macos' })
    expect(lines).toEqual(['hello'])
  })

  it('is not chosen without a message handler', () => {
    expect(createNativeTransport({})).toBeNull()
  })
})

describe('dev-bridge transport', () => {
  it.each([
    ['ws://127.0.0.1:4100/?token=abc', 'ws://127.0.0.1:4100/?token=abc'],
    ['ws://localhost:4100/?token=abc', 'ws://localhost:4100/?token=abc'],
    ['ws://[::1]:4100/?token=abc', 'ws://[::1]:4100/?token=abc'],
    ['wss://127.0.0.1:4100/', null],
    ['ws://192.168.1.5:4100/', null],
    ['ws://evil.example/?token=a', null],
    ['http://127.0.0.1:4100/', null],
    ['not a url', null],
  ])('address %s → %s', (text, expected) => {
    expect(checkDevBridgeUrl(text)).toBe(expected)
  })

  class FakeSocket {
    readyState = 0
    sent: string[] = []
    onopen: ((ev: unknown) => void) | null = null
    onmessage: ((ev: { data: unknown }) => void) | null = null
    onclose: ((ev: unknown) => void) | null = null
    onerror: ((ev: unknown) => void) | null = null
    constructor(readonly url: string) {}
    send(text: string) {
      this.sent.push(text)
    }
    close() {}
  }

  it('queues calls until the socket opens, then carries answers and events', async () => {
    let socket: FakeSocket | null = null
    const bridge = createBridge(createDevBridgeTransport('ws://127.0.0.1:1/?token=t', (u) => (socket = new FakeSocket(u))))
    const call = bridge.invoke('check_cdp_port', { port: 9344 })
    expect(socket!.sent).toEqual([])
    socket!.readyState = 1
    socket!.onopen?.({})
    expect(socket!.sent).toEqual(['{"id":1,"cmd":"check_cdp_port","args":{"port":9344}}'])
    const lines: string[] = []
    bridge.listen('script-output', (p) => void lines.push(p))
    socket!.onmessage?.({ data: '{"event":"script-output","payload":"x"}' })
    socket!.onmessage?.({ data: '{"id":1,"ok":true,"value":false}' })
    await expect(call).resolves.toBe(false)
    expect(lines).toEqual(['x'])
    const late = bridge.invoke('get_app_info', {})
    socket!.onclose?.({})
    await expect(late).rejects.toThrow('Dev bridge connection closed')
  })

  it('selection refuses a dev bridge that is not on this machine', async () => {
    const opened: string[] = []
    const bridge = selectBridge({
      location: { search: '?devBridge=' + encodeURIComponent('ws://10.0.0.2:9/?token=x') },
      WebSocket: class {
        constructor(u: string) {
          opened.push(u)
        }
      } as never,
    })
    await expect(bridge.invoke('get_app_info', {})).rejects.toThrow(/loopback/)
    expect(opened).toEqual([])
  })

  it('selection prefers the mock, then the native handler, then the dev bridge', async () => {
    const mockHost = { __VELMO_MOCK_BRIDGE__: { script: { get_app_info: { value: 'mock' } } } as Record<string, unknown> }
    const bridge = selectBridge({ ...mockHost, webkit: { messageHandlers: { velmo: { postMessage() {} } } } } as never)
    await expect(bridge.invoke('get_app_info', {})).resolves.toBe('mock')
    expect(mockHost.__VELMO_MOCK_BRIDGE__.bridge).toBe(bridge)
    await expect(selectBridge({}).invoke('get_app_info', {})).rejects.toThrow('No backend connection')
  })
})
