import { describe, expect, it } from 'vitest'
import { renderFirstFrame, withFirstFrame } from '../firstFrame'

describe('first frame written into index.html', () => {
  it('is the page as it starts: title, the six hosts, the actions, no overlay or dialog', async () => {
    const frame = await renderFirstFrame()
    expect(frame).toContain('<h1>Velmo主题')
    expect(frame.match(/role="tab"/g)).toHaveLength(6)
    for (const action of ['应用皮肤', '恢复默认', '自定义皮肤', '云端主题']) expect(frame).toContain(action)
    expect(frame).not.toMatch(/loading-overlay|modal-overlay|role="dialog"/)
  })

  it.each([
    ['a plain frame', '<div class="app">x</div>'],
    ['a frame holding replacement patterns', '<p>$& $1 $$</p>'],
  ])('goes into the app root once, which stays inert until the page mounts: %s', (_name, frame) => {
    const html = '<body>\n<div id="app"></div>\n<script src="a.js"></script></body>'
    expect(withFirstFrame(html, frame)).toBe(`<body>\n<div id="app" inert>${frame}</div>\n<script src="a.js"></script></body>`)
  })

  it.each([
    ['no app root', '<body><main></main></body>'],
    ['an app root that is not empty', '<body><div id="app">old</div></body>'],
    ['two app roots', '<div id="app"></div><div id="app"></div>'],
  ])('refuses index.html with %s', (_name, html) => {
    expect(() => withFirstFrame(html, '<p>x</p>')).toThrow('index.html must hold exactly one empty <div id="app"></div>')
  })
})
