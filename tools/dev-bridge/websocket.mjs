// The little of RFC 6455 that dev-bridge and the test servers and clients beside it need: the upgrade
// handshake, frames in and out, and one server-side connection carrying text messages. Node's built-ins
// only, so that dev-bridge runs from a bare checkout without npm.

import { createHash, randomBytes } from 'node:crypto'

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'
const MAX_MESSAGE = 64 * 1024 * 1024

/** The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key. */
export function acceptFor(key) {
  return createHash('sha1').update(key + WS_GUID).digest('base64')
}

/**
 * Answers an HTTP upgrade request: 101 when `allowed` and it is a WebSocket handshake, 403 otherwise.
 * Answers whether the socket is now a WebSocket.
 */
export function answerUpgrade(req, socket, allowed) {
  const key = req.headers['sec-websocket-key']
  if (!allowed || typeof key !== 'string' || (req.headers.upgrade ?? '').toLowerCase() !== 'websocket') {
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
    return false
  }
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${acceptFor(key)}\r\n\r\n`,
  )
  return true
}

/** One final frame; a client must `mask` what it sends, a server must not. */
export function encodeFrame(opcode, payload, { mask = false } = {}) {
  const len = payload.length
  const maskBit = mask ? 0x80 : 0
  let head
  if (len < 126) head = Buffer.from([0x80 | opcode, maskBit | len])
  else if (len < 65536) head = Buffer.from([0x80 | opcode, maskBit | 126, len >> 8, len & 0xff])
  else {
    head = Buffer.alloc(10)
    head[0] = 0x80 | opcode
    head[1] = maskBit | 127
    head.writeBigUInt64BE(BigInt(len), 2)
  }
  if (!mask) return Buffer.concat([head, payload])
  const key = randomBytes(4)
  const masked = Buffer.from(payload)
  for (let i = 0; i < masked.length; i++) masked[i] ^= key[i & 3]
  return Buffer.concat([head, key, masked])
}

/**
 * The head of the first frame in `buffer`: { fin, opcode, masked, length, start, end }, where the payload
 * lies at start..end; null until the head is all there. The length is known before the payload arrives,
 * so a reader can refuse an oversized frame without buffering it.
 */
export function frameHead(buffer) {
  if (buffer.length < 2) return null
  let length = buffer[1] & 0x7f
  let offset = 2
  if (length === 126) {
    if (buffer.length < 4) return null
    length = buffer.readUInt16BE(2)
    offset = 4
  } else if (length === 127) {
    if (buffer.length < 10) return null
    length = Number(buffer.readBigUInt64BE(2))
    offset = 10
  }
  const masked = (buffer[1] & 0x80) !== 0
  const start = offset + (masked ? 4 : 0)
  return { fin: (buffer[0] & 0x80) !== 0, opcode: buffer[0] & 0x0f, masked, length, start, end: start + length }
}

/** The frame's payload, unmasked and copied out of `buffer`; null until all of it has arrived. */
export function framePayload(buffer, head) {
  if (buffer.length < head.end) return null
  const payload = Buffer.from(buffer.subarray(head.start, head.end))
  if (head.masked) {
    const mask = buffer.subarray(head.start - 4, head.start)
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3]
  }
  return payload
}

/**
 * The server side of one upgraded connection: client frames in (masked, possibly fragmented), whole text
 * messages to `onText`; pings answered; `onClose` once, however it ends. Answers { send(text), close(code) }.
 */
export function serveWebSocket(socket, onText, onClose, { maxMessage = MAX_MESSAGE } = {}) {
  let buffer = Buffer.alloc(0)
  let fragments = []
  let fragmentBytes = 0
  let closed = false

  const close = (code = 1000) => {
    if (closed) return
    closed = true
    const payload = Buffer.alloc(2)
    payload.writeUInt16BE(code)
    socket.end(encodeFrame(0x8, payload))
    onClose()
  }

  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk])
    while (!closed) {
      const head = frameHead(buffer)
      if (!head) return
      if (!head.masked || head.length > maxMessage) return close(1002)
      const payload = framePayload(buffer, head)
      if (!payload) return
      buffer = buffer.subarray(head.end)

      if (head.opcode === 0x8) return close(1000)
      if (head.opcode === 0x9) {
        socket.write(encodeFrame(0xa, payload))
        continue
      }
      if (head.opcode === 0xa) continue
      if (head.opcode === 0x1 || head.opcode === 0x0) {
        fragments.push(payload)
        fragmentBytes += payload.length
        if (fragmentBytes > maxMessage) return close(1009)
        if (!head.fin) continue
        const text = Buffer.concat(fragments).toString('utf8')
        fragments = []
        fragmentBytes = 0
        onText(text)
        continue
      }
      return close(1003)
    }
  })
  socket.on('close', () => {
    if (!closed) {
      closed = true
      onClose()
    }
  })
  socket.on('error', () => {})

  return {
    send(text) {
      if (!closed) socket.write(encodeFrame(0x1, Buffer.from(text, 'utf8')))
    },
    close,
  }
}
