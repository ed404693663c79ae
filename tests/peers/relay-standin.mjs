// A loopback stand-in for a relay server: accepts WebSocket connections and
// answers pings (the ws library does so by itself), nothing else. Tests
// stall it with SIGSTOP and kill it with SIGKILL.
//
//   node relay-standin.mjs [port] [--report]
//
// Prints the port it listens on, then serves; with --report it also prints
// "open" and "closed" as each connection comes and goes.
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] || 0);
const report = process.argv.includes('--report');
const wss = new WebSocketServer({ host: '127.0.0.1', port });
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
wss.on('connection', (ws) => {
  if (report) {
    process.stdout.write('open\n');
    ws.on('close', () => process.stdout.write('closed\n'));
  }
  ws.on('message', () => {});
});
