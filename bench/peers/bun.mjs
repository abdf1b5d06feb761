// The relay protocol on Bun with its built-in publish/subscribe: one topic per room;
// ws.publish reaches every subscriber except the sender.
import { parseArgs, roomAndAlias } from './args.mjs';

const options = parseArgs(process.argv);
const server = Bun.serve({
  hostname: options.host,
  port: options.port,
  tls: options.cert ? { cert: Bun.file(options.cert), key: Bun.file(options.key) } : undefined,
  fetch(req, srv) {
    const { path, room, alias } = roomAndAlias(req.url);
    if (path !== '/ws') return new Response('404 page not found\n', { status: 404 });
    if (req.headers.get('origin')) return new Response('Forbidden\n', { status: 403 });
    if (srv.upgrade(req, { data: { room, prefix: `${alias}: ` } })) return undefined;
    return new Response('Bad Request\n', { status: 400 });
  },
  websocket: {
    perMessageDeflate: false,
    maxPayloadLength: 1 << 20,
    idleTimeout: 0,
    open(ws) {
      ws.subscribe(ws.data.room);
    },
    message(ws, message) {
      const text = typeof message === 'string' ? message : new TextDecoder().decode(message);
      ws.publishText(ws.data.room, ws.data.prefix + text);
    },
  },
});
console.log(`bun listening on ${server.hostname}:${server.port}${options.cert ? ' (TLS)' : ''}`);
