// Evaluates JavaScript in a page of a WebKitGTK app started with WEBKIT_INSPECTOR_HTTP_SERVER: WebKit's own
// remote inspector, so the app under test needs no test hooks. Node's built-ins and dev-bridge's frame code
// only: a small WebSocket client (text frames) speaks the inspector protocol.

import { randomBytes } from 'node:crypto'
import { connect } from 'node:net'
import { acceptFor, encodeFrame, frameHead, framePayload } from '../../tools/dev-bridge/websocket.mjs'

function openSocket(port, path) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    const key = randomBytes(16).toString('base64')
    let buffer = Buffer.alloc(0)
    let upgraded = false
    const listeners = new Set()
    // Messages may arrive in the same read as the handshake, before anyone listens: keep them until then.
    const early = []
    socket.once('error', reject)
    socket.on('connect', () => {
      socket.write(
        `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      )
    })
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk])
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n')
        if (end < 0) return
        const head = buffer.subarray(0, end).toString('latin1')
        if (!head.startsWith('HTTP/1.1 101') || !head.includes(acceptFor(key))) {
          socket.destroy()
          reject(new Error(`inspector refused the WebSocket: ${head.split('\r\n')[0]}`))
          return
        }
        upgraded = true
        buffer = buffer.subarray(end + 4)
        resolve(client)
      }
      for (;;) {
        const frame = frameHead(buffer)
        const payload = frame && framePayload(buffer, frame)
        if (!payload) return
        buffer = buffer.subarray(frame.end)
        if (frame.opcode !== 1) continue
        const message = JSON.parse(payload.toString('utf8'))
        if (listeners.size === 0) early.push(message)
        else for (const fn of listeners) fn(message)
      }
    })
    const client = {
      onMessage(fn) {
        listeners.add(fn)
        for (const message of early.splice(0)) fn(message)
      },
      send(object) {
        socket.write(encodeFrame(0x1, Buffer.from(JSON.stringify(object), 'utf8'), { mask: true }))
      },
      close() {
        socket.destroy()
      },
    }
  })
}

/** The first inspectable page's socket path, e.g. "/socket/1/1/WebPage"; null while there is none. */
export async function pagePath(port) {
  const res = await fetch(`http://127.0.0.1:${port}/`)
  const html = await res.text()
  const match = html.match(/\/socket\/\d+\/\d+\/WebPage/)
  return match ? match[0] : null
}

/**
 * Evaluates `expression` in the page and answers its value (returned by value, so JSON-like).
 * Throws the page's exception text when it throws.
 */
export async function evaluate(port, expression, { timeoutMs = 15_000 } = {}) {
  const path = await pagePath(port)
  if (!path) throw new Error('no inspectable page yet')
  const socket = await openSocket(port, path)
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`inspector gave no answer for: ${expression}`)), timeoutMs)
      socket.onMessage((message) => {
        if (message.method === 'Target.targetCreated') {
          const inner = { id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }
          socket.send({
            id: 1,
            method: 'Target.sendMessageToTarget',
            params: { targetId: message.params.targetInfo.targetId, message: JSON.stringify(inner) },
          })
        }
        if (message.method === 'Target.dispatchMessageFromTarget') {
          const inner = JSON.parse(message.params.message)
          if (inner.id !== 1) return
          clearTimeout(timer)
          if (inner.error) reject(new Error(inner.error.message))
          else if (inner.result.wasThrown) reject(new Error(inner.result.result.description ?? 'exception'))
          else resolve(inner.result.result.value)
        }
      })
    })
  } finally {
    socket.close()
  }
}

/** Evaluates until `accept(value)` holds; answers that value. Errors while the page loads are retried. */
export async function waitForValue(port, expression, accept, { timeoutMs = 60_000, what = expression } = {}) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await evaluate(port, expression)
      if (accept(last)) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}
