// A loopback stand-in for a relay server: accepts WebSocket connections and
// answers pings (the ws library does so by itself), nothing else. Tests
// stall it with SIGSTOP and kill it with SIGKILL.
//
//   node relay-standin.mjs [port]   prints the port it listens on, then serves
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] || 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port });
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
wss.on('connection', (ws) => ws.on('message', () => {}));
