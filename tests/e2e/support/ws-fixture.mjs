// A minimal WebSocket server on a free loopback port that speaks the bridge's
// JSON messages, standing in for tools/dev-bridge: one client, a token in the
// query as the real bridge requires.

import { randomBytes } from 'node:crypto'
import { createServer } from 'node:http'
import { answerUpgrade, serveWebSocket } from '../../../tools/dev-bridge/websocket.mjs'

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
    if (!answerUpgrade(req, socket, url.searchParams.get('token') === token)) return
    client = socket
    const ws = serveWebSocket(
      socket,
      async (text) => {
        const call = JSON.parse(text)
        received.push(call)
        try {
          const value = await answer(call, (obj) => ws.send(JSON.stringify(obj)))
          ws.send(JSON.stringify({ id: call.id, ok: true, value: value ?? null }))
        } catch (err) {
          ws.send(JSON.stringify({ id: call.id, ok: false, error: String(err.message ?? err) }))
        }
      },
      () => {},
    )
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
