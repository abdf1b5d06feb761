// The relay protocol on Node.js with the `ws` package, written as a Node developer would:
// a Set of sockets per room, "alias: message" sent to every other member.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { parseArgs, roomAndAlias } from './args.mjs';

const options = parseArgs(process.argv);
const rooms = new Map();
const server = options.cert
  ? https.createServer({ cert: readFileSync(options.cert), key: readFileSync(options.key), minVersion: 'TLSv1.3' })
  : http.createServer();
server.on('request', (req, res) => {
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });

server.on('upgrade', (req, socket, head) => {
  const { path, room, alias } = roomAndAlias(req.url);
  if (path !== '/ws' || req.headers.origin) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    let members = rooms.get(room);
    if (!members) rooms.set(room, (members = new Set()));
    members.add(ws);
    const prefix = Buffer.from(`${alias}: `);
    ws.on('message', (data) => {
      const message = Buffer.concat([prefix, data]);
      for (const member of members) {
        if (member !== ws && member.readyState === 1) member.send(message, { binary: false });
      }
    });
    ws.on('close', () => {
      members.delete(ws);
      if (members.size === 0 && room !== 'local') rooms.delete(room);
    });
    ws.on('error', () => {});
  });
});

server.listen(options.port, options.host, () => {
  console.log(`node-ws listening on ${options.host}:${options.port}${options.cert ? ' (TLS)' : ''}`);
});
