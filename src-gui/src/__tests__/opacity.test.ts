import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { baseScript, fail, settle, startPage } from './harness'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

async function openPanel(script = baseScript({ portOpen: true })) {
  const t = await startPage(script, { activeThemeId: 'aurora' })
  expect(t.page.opacity.greyed.value).toBe(false)
  return t
}

function previews(t: Awaited<ReturnType<typeof openPanel>>) {
  return t.mock.callsOf('cdp_bg_opacity').filter((a) => a.persist === false).map((a) => a.value)
}

function saves(t: Awaited<ReturnType<typeof openPanel>>) {
  return t.mock.callsOf('cdp_bg_opacity').filter((a) => a.persist === true).map((a) => a.value)
}

describe('preview throttle', () => {
  it('sends at most one preview per 80 ms, always the latest value', async () => {
    const t = await openPanel()
    const o = t.page.opacity
    o.onSliderInput('10')
    o.onSliderInput('20')
    o.onSliderInput('30')
    expect(o.state.opacityValue).toBe(30)
    vi.advanceTimersByTime(79)
    expect(previews(t)).toEqual([])
    vi.advanceTimersByTime(1)
    expect(previews(t)).toEqual([30])
    // a value arriving later starts the next period; both within it collapse
    vi.advanceTimersByTime(10)
    o.onSliderInput('40')
    vi.advanceTimersByTime(40)
    o.onSliderInput('50')
    vi.advanceTimersByTime(39)
    expect(previews(t)).toEqual([30])
    vi.advanceTimersByTime(1)
    expect(previews(t)).toEqual([30, 50])
    vi.advanceTimersByTime(1000)
    expect(previews(t)).toEqual([30, 50])
    expect(t.mock.callsOf('cdp_bg_opacity').at(-1)).toEqual({ port: 9344, value: 50, persist: false })
    // previews change nothing but the slider, and log nothing
    await settle()
    expect(o.state.committedOpacity).toBe(90)
    expect(t.logs()).toEqual([])
  })

  it('a release saves at once and drops the pending preview', async () => {
    const t = await openPanel()
    const o = t.page.opacity
    o.onSliderInput(41)
    await o.saveOpacity()
    vi.advanceTimersByTime(500)
    expect(previews(t)).toEqual([])
    expect(saves(t)).toEqual([41])
    expect(o.state).toMatchObject({ opacityValue: 41, committedOpacity: 41 })
    expect(t.logs()).toEqual([['success', '背景图透明度已设为 41%']])
  })

  it.each([
    { name: 'not a whole number', input: '12.5' },
    { name: 'not a number', input: 'abc' },
    { name: 'out of range', input: '101' },
  ])('ignores input that is $name', async (c) => {
    const t = await openPanel()
    t.page.opacity.onSliderInput(c.input)
    vi.advanceTimersByTime(200)
    expect(t.page.opacity.state.opacityValue).toBe(90)
    expect(previews(t)).toEqual([])
  })

  it('a failed preview warns; a closed port sends none', async () => {
    const script = baseScript({ portOpen: true })
    script.cdp_bg_opacity = (args) => {
      if (args.persist === false) throw new Error('页面中没有透明度运行时')
      return 90
    }
    const t = await openPanel(script)
    t.page.opacity.onSliderInput(60)
    vi.advanceTimersByTime(80)
    await settle()
    expect(t.logs()).toEqual([['warn', '背景图透明度预览失败：页面中没有透明度运行时']])
    t.page.shell.state.portOpenByProduct.doubao = false
    t.page.opacity.onSliderInput(61)
    vi.advanceTimersByTime(80)
    expect(previews(t)).toEqual([60])
  })

  it('going away cancels the running preview timer', async () => {
    const t = await openPanel()
    t.page.opacity.onSliderInput(33)
    t.page.dispose()
    vi.advanceTimersByTime(200)
    expect(previews(t)).toEqual([])
  })
})

describe('save', () => {
  it.each([
    { name: 'same value: silent', answer: 90, value: 90, committed: 90, logs: [] },
    { name: 'host answers another number: slider follows, that number logged', answer: 75, value: 75, committed: 75, logs: [['success', '背景图透明度已设为 75%']] },
    { name: 'not a whole number: ignored', answer: 'x', value: 70, committed: 90, logs: [] },
    { name: 'failure: error, slider keeps the choice', error: 'WS connect failed: refused', value: 70, committed: 90, logs: [['error', '背景图透明度设置失败：WS connect failed: refused']] },
  ])('$name', async (c) => {
    const script = baseScript({ portOpen: true })
    const t = await openPanel(script)
    script.cdp_bg_opacity = () => {
      if (c.error) throw new Error(c.error)
      return c.answer
    }
    if (c.answer !== 90) t.page.opacity.onSliderInput(70)
    await t.page.opacity.saveOpacity()
    expect(t.page.opacity.state).toMatchObject({ opacityValue: c.value, committedOpacity: c.committed })
    expect(t.logs()).toEqual(c.logs)
  })

  it('sends nothing while the port is closed', async () => {
    const t = await openPanel()
    t.page.shell.state.portOpenByProduct.doubao = false
    await t.page.opacity.saveOpacity()
    await t.page.opacity.resetOpacity()
    expect(saves(t)).toEqual([])
  })
})

describe('reset', () => {
  it.each([
    { name: 'succeeds', error: null, logs: [['success', '背景图透明度已恢复默认 90%']], committed: 90 },
    { name: 'fails, slider stays at 90', error: 'CDP 评估失败', logs: [['error', '背景图透明度重置失败：CDP 评估失败']], committed: 40 },
  ])('$name', async (c) => {
    const script = baseScript({ portOpen: true })
    const t = await openPanel(script)
    t.page.opacity.onSliderInput(40)
    await t.page.opacity.saveOpacity()
    t.page.shell.clearLog()
    expect(t.page.opacity.resetDisabled.value).toBe(false)
    if (c.error) script.cdp_bg_opacity = fail(c.error)
    const done = t.page.opacity.resetOpacity()
    expect(t.page.opacity.state.opacityValue).toBe(90)
    expect(t.page.opacity.resetDisabled.value).toBe(true)
    await done
    expect(saves(t)).toEqual([40, 90])
    expect(t.page.opacity.state).toMatchObject({ opacityValue: 90, committedOpacity: c.committed })
    expect(t.logs()).toEqual(c.logs)
  })
})

describe('reads and the greyed rule', () => {
  it.each([
    { port: true, theme: 'aurora', greyed: false },
    { port: true, theme: null, greyed: true },
    { port: false, theme: 'aurora', greyed: true },
    { port: undefined, theme: 'aurora', greyed: true },
  ])('port $port, theme $theme → greyed $greyed', async (c) => {
    const t = await startPage(baseScript())
    const s = t.page.shell.state
    if (c.port === undefined) delete s.portOpenByProduct.doubao
    else s.portOpenByProduct.doubao = c.port
    s.activeThemeId = c.theme
    expect(t.page.opacity.greyed.value).toBe(c.greyed)
    expect(t.page.opacity.resetDisabled.value).toBe(true)
  })

  it('every stored probe of an open port re-reads opacity and entry; failures are silent', async () => {
    const script = baseScript({ portOpen: true })
    script.cdp_bg_opacity = { value: 35 }
    script.cdp_entry_visible = { value: true }
    const t = await openPanel(script)
    const o = t.page.opacity.state
    expect(o).toMatchObject({ opacityValue: 35, committedOpacity: 35, entryVisible: true })

    script.cdp_bg_opacity = { value: 'n/a' }
    script.cdp_entry_visible = { value: 'yes' }
    // a probe for another host still triggers a read for the selected one
    await t.page.shell.refreshPort(t.page.shell.catalogue[0]!)
    await settle()
    expect(t.mock.callsOf('cdp_bg_opacity')).toEqual([{ port: 9344, value: null }])
    expect(o).toMatchObject({ opacityValue: 35, entryVisible: false })

    script.cdp_bg_opacity = fail('boom')
    script.cdp_entry_visible = fail('boom')
    await t.page.shell.refreshPort()
    await settle()
    expect(o).toMatchObject({ opacityValue: 35, committedOpacity: 35, entryVisible: false })
    expect(t.logs()).toEqual([])
  })

  it('a host with a closed port keeps the previous value on the greyed slider', async () => {
    const script = baseScript({ portOpen: true })
    script.cdp_bg_opacity = { value: 55 }
    const t = await openPanel(script)
    script.check_cdp_port = (args) => args.port !== 9346
    t.page.shell.selectProduct('deepseek')
    await settle()
    expect(t.page.opacity.state.opacityValue).toBe(55)
    expect(t.page.opacity.greyed.value).toBe(true)
    expect(t.mock.callsOf('cdp_bg_opacity')).toEqual([])
  })
})
