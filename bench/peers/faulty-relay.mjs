// A relay that breaks the protocol on purpose, to show that the load generator notices:
//   node faulty-relay.mjs --port N --fault drop|reorder|echo|prefix|room
// drop: every 100th delivery is skipped; reorder: every 50th delivery changes places with
// the same sender's next one to the same member; echo: the sender gets its own message too; prefix: the alias
// loses its last character; room: every 100th message also goes to the next room.
// Not a contender; bench/README.md shows what the generator reports for each.
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { roomAndAlias } from './args.mjs';

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const fault = args[args.indexOf('--fault') + 1];
const rooms = new Map();
const server = http.createServer();
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
let counter = 0;

server.on('upgrade', (req, socket, head) => {
  const { room, alias } = roomAndAlias(req.url);
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (!rooms.has(room)) rooms.set(room, new Set());
    const members = rooms.get(room);
    members.add(ws);
    const shown = fault === 'prefix' ? alias.slice(0, -1) : alias;
    ws.on('message', (data) => {
      const message = Buffer.concat([Buffer.from(`${shown}: `), data]);
      let targets = [...members].filter((m) => fault === 'echo' || m !== ws);
      if (fault === 'room' && ++counter % 100 === 0) {
        const names = [...rooms.keys()];
        const other = rooms.get(names[(names.indexOf(room) + 1) % names.length]);
        targets = targets.concat([...other].filter((m) => m !== ws));
      }
      for (const member of targets) {
        if (fault === 'drop' && ++counter % 100 === 0) continue;
        if (fault === 'reorder') {
          // Per sender: hold one of its messages back and send it after that sender's next.
          member.held = member.held || new Map();
          const held = member.held.get(ws);
          if (held) {
            member.send(message, { binary: false });
            member.send(held, { binary: false });
            member.held.delete(ws);
            continue;
          }
          if (++counter % 50 === 0) {
            member.held.set(ws, message);
            continue;
          }
        }
        member.send(message, { binary: false });
      }
    });
    ws.on('close', () => members.delete(ws));
    ws.on('error', () => {});
  });
});
server.listen(port, '127.0.0.1', () => console.log(`faulty relay (${fault}) listening on 127.0.0.1:${port}`));
