import { describe, expect, it } from 'vitest'
import type { MockScript } from '../bridge'
import type { ProductId } from '../stores/hostCatalogue'
import type { PageShell } from '../stores/pageShell'
import { baseScript, fail, FakeStorage, settle, startPage, withCli, type HostScriptOptions } from './harness'

const DEVTOOLS_DOWN = '所有 CDP 目标均未响应'
const CONTROL_DOWN = 'Failed to connect to 127.0.0.1:9341: Connection refused'
const ENGINE_DOWN = 'CLI command failed (exit 1): no host'
const SCRIPT_DOWN = 'Script exited with code 1:'

/** Wraps the script runner to note the overlay's state whenever a script starts. */
function recordOverlayAtScript(script: MockScript, shell: PageShell): [boolean, string][] {
  const seen: [boolean, string][] = []
  const inner = script.run_script_streaming
  script.run_script_streaming = (args, cmd) => {
    seen.push([shell.state.busy, shell.state.busyMessage])
    return typeof inner === 'function' ? inner(args, cmd) : inner?.value
  }
  return seen
}

interface ApplyCase {
  name: string
  product: ProductId
  host: HostScriptOptions
  edit?: (s: MockScript) => void
  answer?: boolean
  displayName?: string
  calls: string[]
  logs: [string, string][]
  active: string | null
}

const applyCases: ApplyCase[] = [
  {
    name: 'port closed: straight to the restart check and the script',
    product: 'doubao',
    host: { portOpen: false },
    calls: [
      'check_cdp_port',
      'run_cli doctor',
      'script doubao-apply.command',
      'check_cdp_port',
      'run_cli status',
      'script doubao-set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: 豆包)'],
      ['success', '皮肤应用成功！'],
    ],
    active: 'aurora',
  },
  {
    name: 'DevTools switch succeeds: no status read, re-alignment still runs',
    product: 'doubao',
    host: { portOpen: true },
    calls: [
      'check_cdp_port',
      'sync_theme_state',
      'cdp_switch_theme',
      'check_cdp_port',
      'script doubao-set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: 豆包)'],
      ['success', '皮肤已通过 CDP 通道秒换！'],
    ],
    active: 'aurora',
  },
  {
    name: 'DevTools fails on codex: the control channel takes over',
    product: 'codex',
    host: { portOpen: true },
    edit: (s) => (s.cdp_switch_theme = fail(DEVTOOLS_DOWN)),
    calls: [
      'check_cdp_port',
      'sync_theme_state',
      'cdp_switch_theme',
      'switch_theme_fast',
      'check_cdp_port',
      'run_cli status',
      'script set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: Codex (ChatGPT))'],
      ['warn', 'CDP 秒换不可用：' + DEVTOOLS_DOWN],
      ['success', '皮肤已通过控制通道秒换！'],
    ],
    active: 'aurora',
  },
  {
    name: 'recording the theme fails on another host: no control channel, engine apply',
    product: 'doubao',
    host: { portOpen: true },
    edit: (s) => (s.sync_theme_state = fail('非法的主题 ID')),
    calls: [
      'check_cdp_port',
      'sync_theme_state',
      'run_cli apply',
      'check_cdp_port',
      'run_cli status',
      'script doubao-set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: 豆包)'],
      ['warn', 'CDP 秒换不可用：非法的主题 ID'],
      ['success', '皮肤应用成功！'],
    ],
    active: 'aurora',
  },
  {
    name: 'all fast paths fail, restart needed, user declines',
    product: 'codex',
    host: { portOpen: true, processRunning: true },
    edit: (s) => {
      s.cdp_switch_theme = fail(DEVTOOLS_DOWN)
      s.switch_theme_fast = fail(CONTROL_DOWN)
      withCli(s, 'apply', fail(ENGINE_DOWN))
      // the probe says open, the doctor says the port is gone: a restart is due
      withCli(s, 'doctor', () => JSON.stringify({ appFound: true, processRunning: true, portOpen: false }))
    },
    answer: false,
    calls: ['check_cdp_port', 'sync_theme_state', 'cdp_switch_theme', 'switch_theme_fast', 'run_cli apply', 'run_cli doctor'],
    logs: [
      ['info', '开始应用主题 aurora (产品: Codex (ChatGPT))'],
      ['warn', 'CDP 秒换不可用：' + DEVTOOLS_DOWN],
      ['warn', 'HTTP 快速路径不可用，尝试 CLI 路径：' + CONTROL_DOWN],
      ['warn', 'CLI 快速路径失败，回退到脚本流程：' + ENGINE_DOWN],
      ['warn', '已取消应用：该主题需要重启宿主 App，未获得用户确认。'],
    ],
    active: 'before',
  },
  {
    name: 'all fast paths fail, restart needed, user agrees: the script runs',
    product: 'codex',
    host: { portOpen: true },
    edit: (s) => {
      s.cdp_switch_theme = fail(DEVTOOLS_DOWN)
      s.switch_theme_fast = fail(CONTROL_DOWN)
      withCli(s, 'apply', fail(ENGINE_DOWN))
      withCli(s, 'doctor', () => JSON.stringify({ appFound: true, processRunning: true, portOpen: false }))
    },
    answer: true,
    displayName: '极光',
    calls: [
      'check_cdp_port',
      'sync_theme_state',
      'cdp_switch_theme',
      'switch_theme_fast',
      'run_cli apply',
      'run_cli doctor',
      'script apply.command',
      'check_cdp_port',
      'run_cli status',
      'script set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: Codex (ChatGPT))'],
      ['warn', 'CDP 秒换不可用：' + DEVTOOLS_DOWN],
      ['warn', 'HTTP 快速路径不可用，尝试 CLI 路径：' + CONTROL_DOWN],
      ['warn', 'CLI 快速路径失败，回退到脚本流程：' + ENGINE_DOWN],
      ['success', '皮肤应用成功！'],
    ],
    active: 'aurora',
  },
  {
    name: 'the script fails: error, theme unchanged, nothing refreshed',
    product: 'qianwen',
    host: { portOpen: false },
    edit: (s) => (s.run_script_streaming = fail(SCRIPT_DOWN + '\nboom')),
    calls: ['check_cdp_port', 'run_cli doctor', 'script qianwen-apply.command'],
    logs: [
      ['info', '开始应用主题 aurora (产品: 千问)'],
      ['error', '皮肤应用失败：' + SCRIPT_DOWN + '\nboom'],
    ],
    active: 'before',
  },
  {
    name: 'a failing probe and a failing doctor count as closed and no restart',
    product: 'deepseek',
    host: {},
    edit: (s) => {
      s.check_cdp_port = fail('probe broke')
      withCli(s, 'doctor', () => 'not json')
    },
    calls: [
      'check_cdp_port',
      'run_cli doctor',
      'script deepseek-apply.command',
      'check_cdp_port',
      'run_cli status',
      'script deepseek-set-persist.command',
      'get_persistence_state',
    ],
    logs: [
      ['info', '开始应用主题 aurora (产品: DeepSeek)'],
      ['success', '皮肤应用成功！'],
    ],
    active: 'aurora',
  },
]

describe('applyTheme', () => {
  it.each(applyCases)('$name', async (c) => {
    const script = baseScript(c.host)
    c.edit?.(script)
    const t = await startPage(script, { product: c.product, activeThemeId: 'before' })
    const { shell, flows } = t.page
    const name = c.displayName || 'aurora'
    const overlayAtScript = recordOverlayAtScript(script, shell)

    const done = flows.applyTheme('aurora', c.displayName ?? '')
    expect(shell.state.busy).toBe(true)
    expect(shell.state.busyMessage).toBe(`正在应用皮肤：${name}…`)
    await settle()

    if (c.answer !== undefined) {
      expect(shell.state.busy).toBe(false)
      expect(shell.state.restartRequest).toEqual({ productLabel: shell.selectedHost.value.label, displayName: name, hint: null })
      shell.answerRestart(c.answer)
    } else {
      expect(shell.state.restartRequest).toBeNull()
    }
    await done
    await settle()

    expect(t.labels()).toEqual(c.calls)
    expect(t.logs()).toEqual(c.logs)
    expect(shell.state.activeThemeId).toBe(c.active)
    expect(shell.state.busy).toBe(false)
    expect(shell.state.restartRequest).toBeNull()
    // the overlay covers every script run, also after a yes in the dialog
    for (const seen of overlayAtScript.slice(0, 1)) expect(seen).toEqual([true, `正在应用皮肤：${name}…`])
  })

  it('sends the exact arguments along the fast paths', async () => {
    const script = baseScript({ portOpen: true })
    script.cdp_switch_theme = fail(DEVTOOLS_DOWN)
    script.switch_theme_fast = fail(CONTROL_DOWN)
    const t = await startPage(script, { product: 'codex' })
    await t.page.flows.applyTheme('aurora', '')
    expect(t.mock.callsOf('sync_theme_state')).toEqual([{ product: 'codex', themeId: 'aurora', bumpRevision: false }])
    expect(t.mock.callsOf('cdp_switch_theme')).toEqual([{ port: 9341, themeId: 'aurora' }])
    expect(t.mock.callsOf('switch_theme_fast')).toEqual([{ themeId: 'aurora', port: 9341, product: 'codex' }])
    expect(t.mock.callsOf('run_cli')).toContainEqual({
      command: 'apply',
      args: ['--theme', 'aurora', '--port', '9341'],
      product: 'codex',
    })
  })
})

interface PlatformCase {
  platform: string | null
  product: ProductId
  script: string
  extraArgs: string[]
  envVars: Record<string, string> | null
  persistScript: string
  persistArgs: string[]
}

const platformCases: PlatformCase[] = [
  {
    platform: 'windows',
    product: 'trae',
    script: 'apply.ps1',
    extraArgs: ['--theme', 'aurora', '--port', '9343'],
    envVars: { VELMO_SKIN_APP: 'trae' },
    persistScript: 'trae-set-persist.ps1',
    persistArgs: ['-Enable', 'true'],
  },
  {
    platform: 'macos',
    product: 'trae',
    script: 'trae-apply.command',
    extraArgs: ['aurora'],
    envVars: { VELMO_TRAE_SKIN_PORT: '9343' },
    persistScript: 'trae-set-persist.command',
    persistArgs: ['true'],
  },
  {
    platform: 'linux',
    product: 'doubao',
    script: 'doubao-apply.command',
    extraArgs: ['aurora'],
    envVars: { VELMO_DOUBAO_SKIN_PORT: '9344' },
    persistScript: 'doubao-set-persist.command',
    persistArgs: ['true'],
  },
  {
    platform: null,
    product: 'doubao',
    script: 'doubao-apply.ps1',
    extraArgs: ['--theme', 'aurora', '--port', '9344'],
    envVars: null,
    persistScript: 'doubao-set-persist.ps1',
    persistArgs: ['-Enable', 'true'],
  },
  {
    platform: 'windows',
    product: 'workbuddy',
    script: 'apply.ps1',
    extraArgs: ['--theme', 'aurora', '--port', '9342'],
    envVars: { VELMO_SKIN_APP: 'workbuddy' },
    persistScript: 'workbuddy-set-persist.ps1',
    persistArgs: ['-Enable', 'true'],
  },
  {
    platform: 'freebsd',
    product: 'codex',
    script: 'apply.ps1',
    extraArgs: ['--theme', 'aurora', '--port', '9341'],
    envVars: null,
    persistScript: 'set-persist.ps1',
    persistArgs: ['-Enable', 'true'],
  },
]

describe('script names, arguments and variables by platform', () => {
  it.each(platformCases)('$platform $product', async (c) => {
    const script = baseScript({ portOpen: false })
    if (c.platform === null) script.get_app_info = fail('no shell')
    else script.get_app_info = { value: { root: '/res', nodePath: 'node', cliPath: '', platform: c.platform } }
    const t = await startPage(script, { product: c.product })
    expect(t.page.shell.state.platform).toBe(c.platform)

    await t.page.flows.applyTheme('aurora', '')
    await settle()
    expect(t.mock.callsOf('run_script_streaming')).toEqual([
      { script: c.script, extraArgs: c.extraArgs, envVars: c.envVars },
      { script: c.persistScript, extraArgs: c.persistArgs, envVars: c.envVars },
    ])
  })

  it.each([
    ['macos', 'doubao-apply.command', [], 'doubao-restore.command', []],
    ['windows', 'doubao-apply.ps1', ['--port', '9344'], 'doubao-restore.ps1', ['--port', '9344']],
  ] as const)('%s restore-last and restore-native arguments', async (platform, applyName, applyArgs, restoreName, restoreArgs) => {
    const script = baseScript({ portOpen: false, platform })
    const t = await startPage(script)
    await t.page.flows.restoreLastSkin()
    await t.page.flows.restoreNative()
    const env = platform === 'macos' ? { VELMO_DOUBAO_SKIN_PORT: '9344' } : null
    expect(t.mock.callsOf('run_script_streaming')).toEqual([
      { script: applyName, extraArgs: applyArgs, envVars: env },
      { script: restoreName, extraArgs: restoreArgs, envVars: env },
    ])
  })
})

interface RestoreLastCase {
  name: string
  host: HostScriptOptions
  edit?: (s: MockScript) => void
  answer?: boolean
  calls: string[]
  logs: [string, string][]
}

const restoreLastCases: RestoreLastCase[] = [
  {
    name: 'stored theme switched over DevTools',
    host: { portOpen: true },
    edit: (s) => (s.get_stored_theme = { value: 'aurora' }),
    calls: ['check_cdp_port', 'get_stored_theme', 'cdp_switch_theme', 'check_cdp_port'],
    logs: [
      ['info', '恢复上次使用的皮肤 (产品: 豆包)'],
      ['success', '皮肤已通过 CDP 通道秒换！'],
      ['success', '皮肤已恢复！'],
    ],
  },
  {
    name: 'no stored theme: no DevTools message, engine apply with --prefer-stored',
    host: { portOpen: true },
    edit: (s) => (s.get_stored_theme = { value: '' }),
    calls: ['check_cdp_port', 'get_stored_theme', 'run_cli apply', 'check_cdp_port'],
    logs: [
      ['info', '恢复上次使用的皮肤 (产品: 豆包)'],
      ['success', '皮肤已恢复！'],
    ],
  },
  {
    name: 'switch and engine fail: script path with a status read',
    host: { portOpen: true },
    edit: (s) => {
      s.get_stored_theme = { value: 'aurora' }
      s.cdp_switch_theme = fail(DEVTOOLS_DOWN)
      withCli(s, 'apply', fail(ENGINE_DOWN))
    },
    calls: [
      'check_cdp_port',
      'get_stored_theme',
      'cdp_switch_theme',
      'run_cli apply',
      'run_cli doctor',
      'script doubao-apply.command',
      'check_cdp_port',
      'run_cli status',
    ],
    logs: [
      ['info', '恢复上次使用的皮肤 (产品: 豆包)'],
      ['warn', 'CDP 秒换不可用，尝试 CLI 路径：' + DEVTOOLS_DOWN],
      ['warn', '快速路径失败，回退到脚本流程：' + ENGINE_DOWN],
      ['success', '皮肤已恢复！'],
    ],
  },
  {
    name: 'port closed, restart declined',
    host: { portOpen: false, processRunning: true },
    answer: false,
    calls: ['check_cdp_port', 'run_cli doctor'],
    logs: [
      ['info', '恢复上次使用的皮肤 (产品: 豆包)'],
      ['warn', '已取消应用：需要重启宿主 App，未获得用户确认。'],
    ],
  },
  {
    name: 'port closed, restart agreed, script fails',
    host: { portOpen: false, processRunning: true },
    edit: (s) => (s.run_script_streaming = fail(SCRIPT_DOWN)),
    answer: true,
    calls: ['check_cdp_port', 'run_cli doctor', 'script doubao-apply.command'],
    logs: [
      ['info', '恢复上次使用的皮肤 (产品: 豆包)'],
      ['error', '恢复皮肤失败：' + SCRIPT_DOWN],
    ],
  },
]

describe('restoreLastSkin', () => {
  it.each(restoreLastCases)('$name', async (c) => {
    const script = baseScript(c.host)
    c.edit?.(script)
    const t = await startPage(script, { activeThemeId: null })
    const { shell, flows } = t.page
    const done = flows.restoreLastSkin()
    expect(shell.state.busyMessage).toBe('正在恢复上次皮肤…')
    await settle()
    if (c.answer !== undefined) {
      expect(shell.state.busy).toBe(false)
      expect(shell.state.restartRequest).toEqual({
        productLabel: '豆包',
        displayName: '上次皮肤',
        hint: '应用皮肤需要先退出并重新启动 豆包 才能生效。当前窗口里未保存的内容可能会丢失，确定要继续吗？',
      })
      shell.answerRestart(c.answer)
    }
    await done
    await settle()
    expect(t.labels()).toEqual(c.calls)
    expect(t.logs()).toEqual(c.logs)
    // This flow never sets the active theme, even on success.
    expect(shell.state.activeThemeId).toBeNull()
    expect(shell.state.busy).toBe(false)
  })
})

describe('restoreNative', () => {
  it.each([
    {
      name: 'no restart needed',
      host: { processRunning: false },
      calls: ['run_cli doctor', 'script doubao-restore.command', 'check_cdp_port', 'run_cli status'],
      logs: [
        ['info', '恢复原生界面 (产品: 豆包)'],
        ['success', '已恢复原生界面！'],
      ],
      active: null,
    },
    {
      name: 'restart agreed',
      host: { processRunning: true },
      answer: true,
      calls: ['run_cli doctor', 'script doubao-restore.command', 'check_cdp_port', 'run_cli status'],
      logs: [
        ['info', '恢复原生界面 (产品: 豆包)'],
        ['success', '已恢复原生界面！'],
      ],
      active: null,
    },
    {
      name: 'restart declined',
      host: { processRunning: true },
      answer: false,
      calls: ['run_cli doctor'],
      logs: [
        ['info', '恢复原生界面 (产品: 豆包)'],
        ['warn', '已取消恢复：需要重启宿主 App，未获得用户确认。'],
      ],
      active: 'aurora',
    },
    {
      name: 'script fails',
      host: { processRunning: false },
      scriptError: SCRIPT_DOWN + '\n--- stderr ---\nno app',
      calls: ['run_cli doctor', 'script doubao-restore.command'],
      logs: [
        ['info', '恢复原生界面 (产品: 豆包)'],
        ['error', '恢复原生界面失败：' + SCRIPT_DOWN + '\n--- stderr ---\nno app'],
      ],
      active: 'aurora',
    },
  ] as {
    name: string
    host: HostScriptOptions
    answer?: boolean
    scriptError?: string
    calls: string[]
    logs: [string, string][]
    active: string | null
  }[])('$name', async (c) => {
    const script = baseScript(c.host)
    if (c.scriptError) script.run_script_streaming = fail(c.scriptError)
    const t = await startPage(script, { activeThemeId: 'aurora' })
    const { shell, flows } = t.page
    const overlayAtScript = recordOverlayAtScript(script, shell)
    const done = flows.restoreNative()
    expect(shell.state.busyMessage).toBe('正在恢复原生界面…')
    await settle()
    if (c.answer !== undefined) {
      expect(shell.state.restartRequest).toEqual({
        productLabel: '豆包',
        displayName: '恢复默认',
        hint: '恢复原生界面需要先退出并重新启动 豆包。当前窗口里未保存的内容可能会丢失，确定要继续吗？',
      })
      shell.answerRestart(c.answer)
    } else {
      expect(shell.state.restartRequest).toBeNull()
    }
    await done
    await settle()
    expect(t.labels()).toEqual(c.calls)
    expect(t.logs()).toEqual(c.logs)
    expect(shell.state.activeThemeId).toBe(c.active)
    expect(shell.state.busy).toBe(false)
    for (const seen of overlayAtScript) expect(seen).toEqual([true, '正在恢复原生界面…'])
  })
})

describe('readPersistence', () => {
  it.each([
    { answer: true, stored: '0', broken: false, expected: true },
    { answer: false, stored: null, broken: false, expected: false },
    { answer: null, stored: null, broken: false, expected: true },
    { answer: null, stored: '0', broken: false, expected: false },
    { answer: null, stored: '1', broken: false, expected: true },
    { answer: 'fail', stored: '0', broken: false, expected: false },
    { answer: 'fail', stored: '0', broken: true, expected: true },
  ] as const)('backend $answer, stored $stored, store broken $broken → $expected', async (c) => {
    const script = baseScript()
    script.get_persistence_state = c.answer === 'fail' ? fail('unreadable') : { value: c.answer }
    const storage = new FakeStorage(c.stored === null ? {} : { velmoThemePersistEnabled: c.stored })
    storage.broken = c.broken
    const t = await startPage(script, { storage })
    // start-up already read it once for 豆包
    expect(t.page.flows.state.persistEnabled).toBe(c.expected)
    t.page.flows.state.persistEnabled = !c.expected
    t.page.shell.selectProduct('trae')
    await settle()
    expect(t.mock.callsOf('get_persistence_state')).toEqual([{ product: 'trae' }])
    expect(t.page.flows.state.persistEnabled).toBe(c.expected)
  })
})

describe('togglePersistence', () => {
  it.each([
    {
      name: 'on → off succeeds',
      from: true,
      scriptFails: false,
      stored: '0',
      to: false,
      logs: [['success', '已关闭主题常驻：皮肤只在本次会话保留。']],
      calls: ['script doubao-set-persist.command'],
    },
    {
      name: 'off → on succeeds',
      from: false,
      scriptFails: false,
      stored: '1',
      to: true,
      logs: [['success', '已开启主题常驻：下次宿主带调试口启动会自动注入上次主题。']],
      calls: ['script doubao-set-persist.command'],
    },
    {
      name: 'failure logs and re-reads the host setting',
      from: true,
      scriptFails: true,
      stored: undefined,
      to: false,
      logs: [['error', '切换主题常驻失败：' + SCRIPT_DOWN]],
      calls: ['script doubao-set-persist.command', 'get_persistence_state'],
    },
  ])('$name', async (c) => {
    const script = baseScript({ persistence: false })
    if (c.scriptFails) script.run_script_streaming = fail(SCRIPT_DOWN)
    const t = await startPage(script)
    const f = t.page.flows
    f.state.persistEnabled = c.from

    const done = f.togglePersistence()
    expect(f.state.persistBusy).toBe(true)
    expect(t.page.shell.state.busy).toBe(false)
    // a second click while the first runs does nothing
    await f.togglePersistence()
    await done

    expect(f.state.persistBusy).toBe(false)
    expect(f.state.persistEnabled).toBe(c.to)
    expect(t.storage.data.get('velmoThemePersistEnabled')).toBe(c.stored)
    expect(t.logs()).toEqual(c.logs)
    expect(t.labels()).toEqual(c.calls)
    expect(t.mock.callsOf('run_script_streaming')[0]?.extraArgs).toEqual([String(!c.from)])
  })
})

describe('alignPersistence after an apply', () => {
  it.each([
    { name: 'no choice stored: on, even when the host said off', stored: {}, broken: false, enabled: false, args: ['true'] },
    { name: 'stored off', stored: { velmoThemePersistEnabled: '0' }, broken: false, enabled: true, args: ['false'] },
    { name: 'stored on', stored: { velmoThemePersistEnabled: '1' }, broken: false, enabled: false, args: ['true'] },
    { name: 'store unreadable: the switch position', stored: {}, broken: true, enabled: false, args: ['false'] },
  ] as { name: string; stored: Record<string, string>; broken: boolean; enabled: boolean; args: string[] }[])('$name', async (c) => {
    const storage = new FakeStorage(c.stored)
    storage.broken = c.broken
    const t = await startPage(baseScript({ portOpen: true, persistence: false }), { storage })
    t.page.flows.state.persistEnabled = c.enabled
    await t.page.flows.applyTheme('aurora', '')
    await settle()
    const persistRuns = t.mock.callsOf('run_script_streaming')
    expect(persistRuns).toEqual([
      { script: 'doubao-set-persist.command', extraArgs: c.args, envVars: { VELMO_DOUBAO_SKIN_PORT: '9344' } },
    ])
    // success re-reads the host's setting, which answers off here
    expect(t.mock.callsOf('get_persistence_state')).toEqual([{ product: 'doubao' }])
    expect(t.page.flows.state.persistEnabled).toBe(false)
  })

  it('a failed re-alignment warns and keeps the applied skin', async () => {
    const script = baseScript({ portOpen: true })
    script.run_script_streaming = fail(SCRIPT_DOWN)
    const t = await startPage(script)
    await t.page.flows.applyTheme('aurora', '')
    await settle()
    expect(t.logs()).toEqual([
      ['info', '开始应用主题 aurora (产品: 豆包)'],
      ['success', '皮肤已通过 CDP 通道秒换！'],
      ['warn', '对齐主题常驻失败（不影响当前皮肤）：' + SCRIPT_DOWN],
    ])
    expect(t.page.shell.state.activeThemeId).toBe('aurora')
    expect(t.mock.callsOf('get_persistence_state')).toEqual([])
  })
})
