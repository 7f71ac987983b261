import { describe, expect, it } from 'vitest'
import { bytesToBase64 } from '../bridge'
import { isAcceptedPicture, nameFromFile, uploadExtension, type PickedFile } from '../stores/customSkin'
import { signInThroughDialog, startCloudPage, type CloudOptions } from './cloudHarness'
import { fail, settle, withCli } from './harness'

const BYTES = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 250])

function file(name: string, type: string, bytes = BYTES): PickedFile {
  return { name, type, arrayBuffer: async () => bytes.slice().buffer }
}

async function customPage(o: CloudOptions & { created?: () => unknown } = {}) {
  const t = await startCloudPage(o)
  withCli(t.mock.script, 'create', o.created ?? (() => JSON.stringify({ id: 'custom-sunset', name: 'x' })))
  t.page.shell.toggleCustomSkin()
  return t
}

describe('picking a picture', () => {
  it.each([
    ['image/png', true],
    ['image/jpeg', true],
    ['image/jpg', true],
    ['image/webp', true],
    ['image/gif', false],
    ['', false],
    ['text/plain', false],
  ])('type %j accepted: %s', (type, ok) => {
    expect(isAcceptedPicture(file('a', type))).toBe(ok)
  })

  it.each([
    ['sunset.png', 'sunset', 'png'],
    ['my.skin.webp', 'my.skin', 'webp'],
    ['photo', 'photo', 'png'],
    ['Beach.JPG', 'Beach', 'JPG'],
    ['.hidden', '', 'hidden'],
  ])('%s: name %j, temporary extension %j', (fileName, name, ext) => {
    expect(nameFromFile(fileName)).toBe(name)
    expect(uploadExtension(fileName)).toBe(ext)
  })

  it('a refused file keeps the earlier pick; a new pick replaces a typed name; a drop clears the drag flag', async () => {
    const t = await customPage()
    const c = t.page.custom
    c.pickFile(file('sunset.png', 'image/png'))
    c.state.uploadName = '我的名字'
    c.pickFile(file('anim.gif', 'image/gif'))
    c.pickFile(file('mystery', ''))
    expect(t.logs()).toEqual([
      ['error', '请选择 PNG、JPG 或 WebP 格式的图片'],
      ['error', '请选择 PNG、JPG 或 WebP 格式的图片'],
    ])
    expect(c.state.uploadFile?.name).toBe('sunset.png')
    expect(c.state.uploadName).toBe('我的名字')
    c.setDragOver(true)
    c.drop(file('river.webp', 'image/webp'))
    expect(c.state).toMatchObject({ uploadName: 'river', dragOver: false })
    c.pickFile(undefined)
    expect(c.state.uploadFile?.name).toBe('river.webp')
  })

  it('创建并应用 waits for a file and a name that is not blank', async () => {
    const t = await customPage({ secrets: { velmoCloudToken: 'tok' } })
    const c = t.page.custom
    expect(c.canCreate.value).toBe(false)
    c.pickFile(file('sunset.png', 'image/png'))
    expect(c.canCreate.value).toBe(true)
    c.state.uploadName = '   '
    expect(c.canCreate.value).toBe(false)
    await c.createCustomSkin()
    expect(t.logs()).toEqual([['error', '请选择图片并输入名称']])
    expect(t.mock.calls).toEqual([])
  })
})

describe('creating', () => {
  it('writes the picture, creates the skin for the selected host with the trimmed name, applies it, clears the panel', async () => {
    const t = await customPage({ secrets: { velmoCloudToken: 'tok' } })
    t.page.shell.selectProduct('trae')
    await settle()
    t.reset()
    const c = t.page.custom
    c.pickFile(file('Beach.JPG', 'image/jpeg'))
    c.state.uploadName = '  海边  '
    const busy: [boolean, string][] = []
    const write = t.mock.script.write_temp_file_base64!
    t.mock.script.write_temp_file_base64 = (a, cmd) => {
      busy.push([t.page.shell.state.busy, t.page.shell.state.busyMessage])
      return typeof write === 'function' ? write(a, cmd) : write.value
    }
    await c.createCustomSkin()
    expect(busy).toEqual([[true, '正在创建自定义皮肤…']])
    expect(t.mock.callsOf('write_temp_file_base64')).toEqual([{ data: bytesToBase64(BYTES), extension: 'JPG' }])
    expect(t.mock.callsOf('run_cli')[0]).toEqual({
      command: 'create',
      args: ['--image', '/tmp/velmo_upload_1.jpg', '--name', '海边'],
      product: 'trae',
    })
    expect(t.logs().slice(0, 4)).toEqual([
      ['info', '创建自定义皮肤：  海边  '],
      ['info', '临时文件已写入：/tmp/velmo_upload_1.jpg'],
      ['success', '自定义皮肤已创建：custom-sunset'],
      ['info', '开始应用主题 custom-sunset (产品: Trae CN)'],
    ])
    expect(t.page.shell.state.activeThemeId).toBe('custom-sunset')
    expect(t.page.shell.state.customSkinOpen).toBe(false)
    expect(c.state).toMatchObject({ uploadFile: null, uploadName: '' })
    expect(t.page.shell.state.busy).toBe(false)
  })

  it('an engine answer without id closes and clears the panel and applies nothing', async () => {
    const t = await customPage({ secrets: { velmoCloudToken: 'tok' }, created: () => '{"name":"x"}' })
    const c = t.page.custom
    c.pickFile(file('sunset.png', 'image/png'))
    await c.createCustomSkin()
    expect(t.labels()).toEqual(['write_temp_file_base64', 'run_cli create'])
    expect(t.page.shell.state.customSkinOpen).toBe(false)
    expect(c.state.uploadFile).toBeNull()
    expect(t.logs().map((l) => l[1])).toEqual(['创建自定义皮肤：sunset', '临时文件已写入：/tmp/velmo_upload_1.png'])
  })

  it.each([
    ['the temporary file', { script: { write_temp_file_base64: fail('Failed to write temp file: No space left on device') } }, 'Failed to write temp file: No space left on device'],
    ['the engine', { created: fail('CLI command failed (exit 1): Picture is not a PNG, JPEG or WebP image') }, 'CLI command failed (exit 1): Picture is not a PNG, JPEG or WebP image'],
    ['the engine answer', { created: () => 'Created!' }, /JSON/],
  ])('%s fails: logged, the panel keeps file and name', async (_name, o, text) => {
    const t = await customPage({ secrets: { velmoCloudToken: 'tok' }, ...o })
    const c = t.page.custom
    c.pickFile(file('sunset.png', 'image/png'))
    await c.createCustomSkin()
    const last = t.logs().at(-1)!
    expect(last[0]).toBe('error')
    expect(last[1].startsWith('创建自定义皮肤失败：')).toBe(true)
    expect(last[1].slice('创建自定义皮肤失败：'.length)).toMatch(text)
    expect(t.page.shell.state.customSkinOpen).toBe(true)
    expect(c.state).toMatchObject({ uploadName: 'sunset' })
    expect(c.state.uploadFile?.name).toBe('sunset.png')
    expect(t.page.shell.state.busy).toBe(false)
  })
})

describe('waiting for sign-in', () => {
  it('asks for sign-in, then creates on the host selected at that moment without another click', async () => {
    const t = await customPage()
    const c = t.page.custom
    c.pickFile(file('sunset.png', 'image/png'))
    t.page.account.state.pendingCloudTheme = { id: 'x', name: 'x' }
    await c.createCustomSkin()
    expect(t.page.account.state).toMatchObject({
      loginOpen: true,
      loginHint: '创建自定义皮肤需要先登录',
      pendingCustomCreate: true,
      pendingCloudTheme: null,
    })
    expect(t.mock.callsOf('write_temp_file_base64')).toEqual([])
    t.page.shell.selectProduct('qianwen')
    await settle()
    c.state.uploadName = '夕阳'
    await signInThroughDialog(t)
    await settle(200)
    expect(t.page.account.state.pendingCustomCreate).toBe(false)
    expect(t.mock.callsOf('run_cli').find((a) => a.command === 'create')).toEqual({
      command: 'create',
      args: ['--image', '/tmp/velmo_upload_1.png', '--name', '夕阳'],
      product: 'qianwen',
    })
    expect(t.page.shell.state.activeThemeId).toBe('custom-sunset')
  })

  it('"以后再说" drops the request', async () => {
    const t = await customPage()
    t.page.custom.pickFile(file('sunset.png', 'image/png'))
    await t.page.custom.createCustomSkin()
    t.page.account.closeLogin()
    await signInThroughDialog(t)
    await settle(100)
    expect(t.mock.callsOf('run_cli').filter((a) => a.command === 'create')).toEqual([])
  })
})
