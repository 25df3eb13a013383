// Hostile clients of the loopback host, in a process of their own: another
// program on the machine, as they would be. Run in the test's own process,
// their thousands of socket events would queue before the answer the test
// times, and the test would measure itself (a first answer under 2,000 idle
// connections took up to 850 ms that way on two loaded cores, under 50 ms
// with the clients elsewhere).
//
//   const clients = await startHostile([{ kind: 'drip', port, count: 64 }]);
//   clients.connected   // connections made so far, one count per group: [64]
//   await clients.stop();
//
// Kinds: 'flood' (header lines without end, as fast as the host takes them,
// up to 64 MiB a connection), 'drip' (a header line every half second, never
// the end), 'idle' (nothing at all), 'big-post' (a POST of `path` that
// announces and sends 300 MB), 'drip-post' (a POST of `path` that announces
// 1,000 bytes and sends one every half second). Each connection is opened
// again when the host closes it, unless `once`.
import { fork } from 'node:child_process';
import net from 'node:net';
import { deadline } from './harness.mjs';

const here = new URL(import.meta.url).pathname;

// Resolves once every connection of the clients is under way (they take
// a while to make on a loaded machine); their process ends with stop().
export function startHostile(groups) {
  const child = fork(here, ['--hostile', JSON.stringify(groups)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const clients = {
    connected: groups.map(() => 0),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGKILL');
    }),
  };
  child.on('message', (m) => { clients.connected = m.connected; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the hostile clients did not start within ${deadline()} ms`));
    }, deadline());
    child.once('message', () => { clearTimeout(timer); resolve(clients); });
    child.once('error', reject);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the hostile clients ended (${code})`)); });
  });
}

const head = (port) => `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
const post = (port, path, length) => `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`
  + `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;

// Writes `chunk` until `total` bytes went or the socket ends.
function pour(socket, chunk, total) {
  let sent = 0;
  const more = () => {
    while (!socket.destroyed && sent < total) {
      sent += chunk.length;
      if (!socket.write(chunk)) return socket.once('drain', more);
    }
  };
  more();
}

// Writes `piece` every half second until the socket ends.
function every(socket, piece) {
  const timer = setInterval(() => socket.write(piece), 500);
  socket.on('close', () => clearInterval(timer));
}

const feeds = {
  flood: ({ port }) => (socket) => {
    socket.write(head(port));
    pour(socket, Buffer.from('X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n'.repeat(1200)), 64 << 20);
  },
  drip: ({ port }) => (socket) => { socket.write(head(port)); every(socket, 'X-Drip: 1\r\n'); },
  idle: () => () => {},
  'big-post': ({ port, path }) => (socket) => {
    const total = 300e6;
    socket.write(post(port, path, total));
    pour(socket, Buffer.alloc(1 << 16, 'b'), total);
  },
  'drip-post': ({ port, path }) => (socket) => { socket.write(post(port, path, 1000)); every(socket, 'b'); },
};

function run(groups) {
  const connected = groups.map(() => 0);
  let sent = null;
  // Every connection counted, but no more than a message per 10 ms.
  const report = () => {
    if (sent === String(connected)) return;
    sent = String(connected);
    process.send({ connected });
  };
  for (const [index, group] of groups.entries()) {
    const feed = feeds[group.kind](group);
    const open = () => {
      const socket = net.connect(group.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.on('data', () => {});
      socket.on('close', () => { if (!group.once) setTimeout(open, 50); });
      socket.on('connect', () => { connected[index] += 1; feed(socket); });
    };
    for (let i = 0; i < group.count; i += 1) open();
  }
  // The first message: every connection is under way.
  report();
  setInterval(report, 10);
}

if (process.argv[2] === '--hostile') {
  // Never outlive the test that started them.
  process.on('disconnect', () => process.exit(0));
  run(JSON.parse(process.argv[3]));
}
