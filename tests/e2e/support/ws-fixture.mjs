// A minimal WebSocket server on a free loopback port that speaks the bridge's
// JSON messages, standing in for tools/dev-bridge: text frames only, one
// client, a token in the query as the real bridge requires.

import { createHash, randomBytes } from 'node:crypto'
import { createServer } from 'node:http'

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'

function frame(text) {
  const payload = Buffer.from(text, 'utf8')
  const len = payload.length
  const head = len < 126 ? Buffer.from([0x81, len]) : Buffer.from([0x81, 126, len >> 8, len & 0xff])
  return Buffer.concat([head, payload])
}

/** Splits complete client frames off the buffer; answers [texts, rest, closed]. */
function readFrames(buf) {
  const texts = []
  let closed = false
  while (buf.length >= 2) {
    const opcode = buf[0] & 0x0f
    let len = buf[1] & 0x7f
    let off = 2
    if (len === 126) {
      if (buf.length < 4) break
      len = buf.readUInt16BE(2)
      off = 4
    } else if (len === 127) {
      if (buf.length < 10) break
      len = Number(buf.readBigUInt64BE(2))
      off = 10
    }
    if (buf.length < off + 4 + len) break
    const mask = buf.subarray(off, off + 4)
    const data = Buffer.from(buf.subarray(off + 4, off + 4 + len))
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4]
    buf = buf.subarray(off + 4 + len)
    if (opcode === 0x1) texts.push(data.toString('utf8'))
    if (opcode === 0x8) closed = true
  }
  return [texts, buf, closed]
}

/**
 * answer(call) gives the value or throws for an error; send(obj) lets the
 * test push events at any time.
 */
export async function startBridgeFixture(answer) {
  const token = randomBytes(8).toString('hex')
  const received = []
  let client = null
  const server = createServer((_req, res) => res.writeHead(426).end())
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url ?? '/', 'http://x')
    const key = req.headers['sec-websocket-key']
    if (url.searchParams.get('token') !== token || typeof key !== 'string') {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n')
      return
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64')
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    )
    client = socket
    let pending = Buffer.alloc(0)
    socket.on('data', async (chunk) => {
      const [texts, rest, closed] = readFrames(Buffer.concat([pending, chunk]))
      pending = rest
      for (const text of texts) {
        const call = JSON.parse(text)
        received.push(call)
        try {
          const value = await answer(call, (obj) => socket.write(frame(JSON.stringify(obj))))
          socket.write(frame(JSON.stringify({ id: call.id, ok: true, value: value ?? null })))
        } catch (err) {
          socket.write(frame(JSON.stringify({ id: call.id, ok: false, error: String(err.message ?? err) })))
        }
      }
      if (closed) socket.end()
    })
    socket.on('error', () => {})
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()
  return {
    url: `ws://127.0.0.1:${port}/?token=${token}`,
    received,
    close: () =>
      new Promise((resolve) => {
        client?.destroy()
        server.close(() => resolve())
      }),
  }
}
