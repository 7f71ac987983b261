import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMockBridge } from '../bridge'
import { createPage } from '../stores/page'
import { restartDialogHint } from '../stores/pageShell'
import { baseScript, fail, fakeEnv, FakeStorage, label, settle, startPage, withCli } from './harness'

describe('start-up', () => {
  it('loads the app information, diagnoses, probes and reads 豆包 at once', async () => {
    const mock = createMockBridge(baseScript({ portOpen: true }))
    const { env } = fakeEnv()
    const page = createPage(mock, env)
    page.start()
    // all start-up calls leave before any answer arrives
    expect(mock.calls.map((c) => label(c.cmd, c.args))).toEqual([
      'get_app_info',
      'run_cli doctor',
      'check_cdp_port',
      'run_cli status',
      'get_persistence_state',
    ])
    expect(mock.callsOf('run_cli')).toEqual([
      { command: 'doctor', args: ['--app', 'doubao', '--port', '9344'], product: 'doubao' },
      { command: 'status', args: ['--app', 'doubao', '--port', '9344'], product: 'doubao' },
    ])
    expect(mock.callsOf('check_cdp_port')).toEqual([{ port: 9344 }])
    await settle()
    const s = page.shell.state
    expect(s.selectedProduct).toBe('doubao')
    expect(s.platform).toBe('macos')
    expect(s.installedByProduct).toEqual({ doubao: true })
    expect(s.portOpenByProduct).toEqual({ doubao: true })
    expect(s.log.map((e) => [e.level, e.text])).toEqual([['info', '应用信息已加载：/res（平台：macos）']])
    // the opacity reads follow the first stored probe
    expect(mock.callsOf('cdp_bg_opacity')).toEqual([{ port: 9344, value: null }])
    expect(mock.callsOf('cdp_entry_visible')).toEqual([{ port: 9344, value: null }])
  })

  it.each([
    { name: 'empty platform stays unset', info: { root: '/r', platform: '' }, platform: null, text: '应用信息已加载：/r（平台：未知）', level: 'info' },
    { name: 'windows', info: { root: 'C:\\v', platform: 'windows' }, platform: 'windows', text: '应用信息已加载：C:\\v（平台：windows）', level: 'info' },
    { name: 'failure', info: null, platform: null, text: '获取应用信息失败：poisoned lock: another task failed inside', level: 'error' },
  ])('app information: $name', async (c) => {
    const script = baseScript()
    script.get_app_info = c.info ? { value: { nodePath: '', cliPath: '', ...c.info } } : fail('poisoned lock: another task failed inside')
    const mock = createMockBridge(script)
    const page = createPage(mock, fakeEnv().env)
    page.start()
    await settle()
    expect(page.shell.state.platform).toBe(c.platform)
    expect(page.shell.state.log.map((e) => [e.level, e.text])).toEqual([[c.level, c.text]])
  })

  it('logs every script-output line at info until the page goes away', async () => {
    const t = await startPage(baseScript())
    t.mock.emit('script-output', 'step 1')
    t.mock.emit('script-output', '')
    expect(t.logs()).toEqual([
      ['info', 'step 1'],
      ['info', ''],
    ])
    t.page.dispose()
    t.mock.emit('script-output', 'late')
    expect(t.logs()).toHaveLength(2)
  })
})

describe('host refresh', () => {
  it.each([
    { name: 'installed, active theme', statuses: [{ installed: true, mode: 'active', themeId: 'aurora' }], expected: 'aurora' },
    { name: 'mode not active clears', statuses: [{ installed: true, mode: 'idle', themeId: 'aurora' }], expected: null },
    { name: 'not installed clears', statuses: [{ installed: false, mode: 'active', themeId: 'aurora' }], expected: null },
    { name: 'empty theme id clears', statuses: [{ installed: true, mode: 'active', themeId: '' }], expected: null },
    { name: 'empty list keeps', statuses: [], expected: 'before' },
    { name: 'missing list keeps', raw: '{}', expected: 'before' },
    { name: 'not JSON keeps', raw: 'Traceback', expected: 'before' },
    { name: 'failure keeps', error: 'CLI command failed (exit 2): x', expected: 'before' },
  ])('status: $name', async (c) => {
    const script = baseScript()
    withCli(script, 'status', () => {
      if (c.error) throw new Error(c.error)
      return c.raw ?? JSON.stringify({ statuses: c.statuses })
    })
    const t = await startPage(script, { activeThemeId: 'before' })
    await t.page.shell.refreshStatus()
    expect(t.page.shell.state.activeThemeId).toBe(c.expected)
    expect(t.logs()).toEqual([])
  })

  it.each([
    { name: 'found', out: '{"appFound":true}', before: false, installed: true, logs: [] },
    { name: 'not found', out: '{"appFound":false}', before: true, installed: false, logs: [] },
    { name: 'not JSON keeps the dot', out: 'oops', before: true, installed: true, logs: [['error', expect.stringMatching(/^诊断失败：.+/)]] },
    { name: 'failure keeps the dot', error: 'Failed to spawn node: No such file or directory', before: true, installed: true, logs: [['error', '诊断失败：Failed to spawn node: No such file or directory']] },
  ])('doctor: $name', async (c) => {
    const script = baseScript()
    withCli(script, 'doctor', () => {
      if (c.error) throw new Error(c.error)
      return c.out
    })
    const t = await startPage(script)
    t.page.shell.state.installedByProduct.doubao = c.before
    t.page.shell.clearLog()
    await t.page.shell.refreshDoctor()
    expect(t.page.shell.state.installedByProduct.doubao).toBe(c.installed)
    expect(t.logs()).toEqual(c.logs)
  })

  it('a failed probe counts as closed', async () => {
    const script = baseScript({ portOpen: true })
    const t = await startPage(script)
    expect(t.page.shell.state.portOpenByProduct.doubao).toBe(true)
    script.check_cdp_port = fail('boom')
    await t.page.shell.refreshPort()
    expect(t.page.shell.state.portOpenByProduct.doubao).toBe(false)
  })

  it('a tab change refreshes the new host; late answers land under the host they were asked for', async () => {
    const script = baseScript()
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    withCli(script, 'doctor', async (args) => {
      if ((args.args as string[])[1] === 'codex') await gate
      return JSON.stringify({ appFound: true })
    })
    const t = await startPage(script)
    const s = t.page.shell.state
    t.page.shell.selectProduct('codex')
    expect(t.labels()).toEqual(['run_cli doctor', 'check_cdp_port', 'run_cli status', 'get_persistence_state'])
    t.page.shell.selectProduct('trae')
    await settle()
    expect(s.installedByProduct).toEqual({ doubao: true, trae: true })
    release()
    await settle()
    expect(s.installedByProduct).toEqual({ doubao: true, trae: true, codex: true })
    expect(s.selectedProduct).toBe('trae')
    // selecting the tab that is already selected does nothing
    t.reset()
    t.page.shell.selectProduct('trae')
    expect(t.mock.calls).toEqual([])
  })
})

describe('log', () => {
  it('the 502nd entry drops the oldest; never more than 501', async () => {
    const t = await startPage(baseScript())
    const { shell } = t.page
    for (let i = 1; i <= 502; i++) shell.appendLog(`line ${i}`, i % 2 ? 'warn' : undefined)
    const log = shell.state.log
    expect(log).toHaveLength(501)
    expect(log[0]?.text).toBe('line 2')
    expect(log[500]).toMatchObject({ text: 'line 502', level: 'info' })
    expect(log[499]).toMatchObject({ text: 'line 501', level: 'warn' })
    shell.appendLog('line 503')
    expect(shell.state.log).toHaveLength(501)
    expect(shell.state.log[0]?.text).toBe('line 3')
  })

  it('asks for a scroll at the next frame after each entry', async () => {
    const t = await startPage(baseScript())
    const scrolled = vi.fn()
    const stop = t.page.shell.onLogAppended(scrolled)
    t.frames.length = 0
    t.page.shell.appendLog('a')
    expect(scrolled).not.toHaveBeenCalled()
    t.frames.splice(0).forEach((fn) => fn())
    expect(scrolled).toHaveBeenCalledTimes(1)
    stop()
  })

  it('the console shows only when switched on and the list is not empty', async () => {
    const t = await startPage(baseScript(), { storage: new FakeStorage({ velmoGuiDebug: '1' }) })
    const { shell } = t.page
    expect(shell.state.debugConsole).toBe(true)
    expect(shell.consoleVisible.value).toBe(false)
    shell.appendLog('x')
    expect(shell.consoleVisible.value).toBe(true)
    shell.clearLog()
    expect(shell.consoleVisible.value).toBe(false)
  })
})

describe('hidden console switch and copy feedback', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it.each([
    { name: '9 clicks, a pause, 1 click: no flip', plan: [9, 2001, 1], on: false, logs: [] },
    { name: '10 clicks 1.9 s apart: on', plan: [1, 1900, 1, 1900, 1, 1900, 1, 1900, 1, 1900, 1, 1900, 1, 1900, 1, 1900, 1, 1900, 1], on: true, logs: ['日志窗口已开启（连续点击「开发商」10 次）'] },
    { name: '20 quick clicks: on, then off', plan: [20], on: false, logs: ['日志窗口已开启（连续点击「开发商」10 次）', '日志窗口已关闭（连续点击「开发商」10 次）'] },
  ])('$name', async (c) => {
    const t = await startPage(baseScript())
    const { shell } = t.page
    c.plan.forEach((step, i) => {
      // even positions are click bursts, odd positions are pauses in ms
      if (i % 2 === 0) for (let k = 0; k < step; k++) shell.clickDeveloper()
      else vi.advanceTimersByTime(step)
    })
    expect(shell.state.debugConsole).toBe(c.on)
    expect(t.logs()).toEqual(c.logs.map((text) => ['info', text]))
    expect(t.storage.data.get('velmoGuiDebug')).toBe(c.on ? '1' : undefined)
  })

  it('a switch with broken storage still flips for the page', async () => {
    const storage = new FakeStorage({ velmoGuiDebug: '1' })
    storage.broken = true
    const t = await startPage(baseScript(), { storage })
    expect(t.page.shell.state.debugConsole).toBe(false)
    for (let k = 0; k < 10; k++) t.page.shell.clickDeveloper()
    expect(t.page.shell.state.debugConsole).toBe(true)
  })

  it.each([
    { name: 'clipboard works', clip: true, exec: true, copied: true, execCalls: 0, logs: [] },
    { name: 'clipboard refuses, copy command works', clip: false, exec: true, copied: true, execCalls: 1, logs: [] },
    { name: 'both fail', clip: false, exec: false, copied: false, execCalls: 1, logs: [['error', '复制日志失败']] },
  ])('copy: $name', async (c) => {
    const t = await startPage(baseScript())
    const { shell } = t.page
    shell.appendLog('one')
    shell.appendLog('two', 'error')
    if (!c.clip) t.env.clipboardWrite.mockRejectedValue(new Error('denied'))
    t.env.execCopy.mockReturnValue(c.exec)
    await shell.copyLog()
    expect(t.env.clipboardWrite).toHaveBeenCalledWith('one\ntwo')
    expect(t.env.execCopy).toHaveBeenCalledTimes(c.execCalls)
    expect(shell.state.copied).toBe(c.copied)
    expect(t.logs().slice(2)).toEqual(c.logs)
    vi.advanceTimersByTime(1499)
    expect(shell.state.copied).toBe(c.copied)
    vi.advanceTimersByTime(1)
    expect(shell.state.copied).toBe(false)
  })
})

describe('restart dialog and product site', () => {
  it('answers yes or no once and closes', async () => {
    const t = await startPage(baseScript())
    const { shell } = t.page
    const first = shell.askRestart('豆包', '极光')
    expect(shell.state.restartRequest).toEqual({ productLabel: '豆包', displayName: '极光', hint: null })
    expect(restartDialogHint(shell.state.restartRequest!)).toBe(
      '应用主题「极光」需要先退出并重新启动 豆包 才能生效。 当前窗口里未保存的内容可能会丢失，确定要继续吗？',
    )
    shell.answerRestart(true)
    expect(shell.state.restartRequest).toBeNull()
    await expect(first).resolves.toBe(true)
    const second = shell.askRestart('豆包', 'x', '自定义提示')
    expect(restartDialogHint(shell.state.restartRequest!)).toBe('自定义提示')
    shell.answerRestart(false)
    await expect(second).resolves.toBe(false)
  })

  it.each([
    { name: 'the shell opens it', opener: true, windowed: 0 },
    { name: 'the shell refuses: a new browser window', opener: false, windowed: 1 },
  ])('$name', async (c) => {
    const script = baseScript()
    script['facility:open_url'] = c.opener ? { value: null } : fail('Refused to open URL')
    const t = await startPage(script)
    await t.page.shell.openProductSite()
    expect(t.mock.callsOf('facility:open_url')).toEqual([{ url: 'https://velmo.app/' }])
    expect(t.env.openWindow).toHaveBeenCalledTimes(c.windowed)
    if (c.windowed) expect(t.env.openWindow).toHaveBeenCalledWith('https://velmo.app/')
  })
})
