// scripts/run as a person starts it, with a display: the program it starts
// (the native build's ostrel, in a copy of the script's folders that holds
// nothing to build) and the Chromium it opens (a stand-in that notes what
// it was given). What it leaves for the user is the user's alone, and what
// other users can read (command lines) holds no secret.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { controlRoutes, deadline, until } from './harness.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
const ostrel = process.env.OSTREL_BIN ?? join(repo, 'build', 'native', 'app', 'ostrel');

// A copy of the script's folders that holds nothing to build: setup has
// nothing to do, and the program (the native build's ostrel) counts as
// built, no source being newer than its stamp. The folder.
function scriptTree() {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-run-'));
  mkdirSync(join(root, 'scripts'));
  copyFileSync(join(repo, 'scripts', 'run'), join(root, 'scripts', 'run'));
  for (const file of ['scripts/setup', 'scripts/setup-windows', 'ui/package-lock.json', 'ui/node_modules/.ostrel-lock']) {
    mkdirSync(join(root, file, '..'), { recursive: true });
    writeFileSync(join(root, file), '');
  }
  const build = join(root, 'build', 'run');
  mkdirSync(join(build, 'app'), { recursive: true });
  symlinkSync(ostrel, join(build, 'app', 'ostrel'));
  writeFileSync(join(build, '.built-ostrel'), '');
  return root;
}

// Runs the tree's scripts/run on the data folder `data`, with a display and
// `bin` first on the PATH (where its Chromium is), in a process group of
// its own, as a terminal runs a command. { child, exited, printed (its
// first line) }.
function runScript(root, data, bin) {
  const child = spawn('bash', ['-c', 'umask 022 && exec bash "$0" "$1"', join(root, 'scripts', 'run'), data], {
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':99', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r(signal ?? code)));
  const printed = new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no address printed; stderr: ${stderr}`)), deadline());
    createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); res(line); });
    exited.then((code) => { clearTimeout(timer); rej(new Error(`scripts/run ended (${code}); stderr: ${stderr}`)); });
  });
  return { child, exited, printed };
}

test('scripts/run keeps the start-up line and the desktop\'s address from other users', async () => {
  const root = scriptTree();
  const build = join(root, 'build', 'run');
  // The stand-in Chromium notes its arguments and what the file it was
  // given holds, and how readable that file is.
  const bin = join(root, 'bin');
  const noted = join(root, 'noted');
  mkdirSync(bin);
  mkdirSync(noted);
  writeFileSync(join(bin, 'chromium'), `#!/bin/bash
for a in "$@"; do
  if [ -f "$a" ]; then cp "$a" "${noted}/page"; stat -c %a "$a" >"${noted}/page-mode"; fi
done
printf '%s\\n' "$@" >"${noted}/args.tmp" && mv "${noted}/args.tmp" "${noted}/args"
`);
  chmodSync(join(bin, 'chromium'), 0o755);

  const { child, exited, printed: firstLine } = runScript(root, join(root, 'data'), bin);
  try {
    const printed = await firstLine;
    const startup = join(build, 'startup.json');
    assert.equal((statSync(startup).mode & 0o777).toString(8), '600', 'the start-up line\'s file');
    assert.equal((statSync(join(root, 'data')).mode & 0o777).toString(8), '700', 'the folder it was given');
    const line = JSON.parse(readFileSync(startup, 'utf8'));
    assert.equal(printed, line.desktop);

    // Chromium is given a file of the user's alone that leads to the
    // address; its command line holds none of the secrets.
    await until(async () => { try { statSync(join(noted, 'args')); return true; } catch { return false; } }, { message: 'Chromium started' });
    const args = readFileSync(join(noted, 'args'), 'utf8');
    const key = new URL(line.desktop).searchParams.get('key');
    for (const secret of [key, line.token, ...Object.values(line.windows).map((u) => new URL(u).searchParams.get('t'))]) {
      assert.ok(!args.includes(secret), `a secret on Chromium's command line: ${args}`);
    }
    assert.equal(readFileSync(join(noted, 'page-mode'), 'utf8').trim(), '600', 'the page Chromium opens');
    assert.ok(readFileSync(join(noted, 'page'), 'utf8').includes(`url=${line.desktop}"`));

    // The address is good for one load.
    assert.equal((await fetch(line.desktop)).status, 200);
    assert.equal((await fetch(line.desktop)).status, 403);

    await controlRoutes(line.control, line.token).tray({ menu: 'quit' });
    assert.equal(await exited, 0);
  } finally {
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, 'SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
});

// Whether process `pid` has a handler of its own for signal number `sig`.
function catches(pid, sig) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const mask = BigInt(`0x${status.match(/^SigCgt:\s*([0-9a-f]+)$/m)[1]}`);
  return ((mask >> BigInt(sig - 1)) & 1n) === 1n;
}

test('Ctrl+C where scripts/run runs gives what waits for the store its last attempt', async () => {
  const root = scriptTree();
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'chromium'), '#!/bin/sh\n');
  chmodSync(join(bin, 'chromium'), 0o755);
  const { child, exited, printed } = runScript(root, join(root, 'data'), bin);
  let holder;
  try {
    await printed;
    const line = JSON.parse(readFileSync(join(root, 'build', 'run', 'startup.json'), 'utf8'));
    const store = join(line.data_dir, 'ostrel.db');
    const control = controlRoutes(line.control, line.token);
    // Another program (a backup, a sync client) holds the store's lock.
    holder = spawn('sqlite3', [store], { stdio: ['pipe', 'pipe', 'inherit'] });
    let held = '';
    holder.stdout.on('data', (d) => { held += d; });
    holder.stdin.write(".timeout 30000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    await until(() => held.includes('locked'), { message: 'the store locked' });
    const log = () => readdirSync(join(line.data_dir, 'logs')).map((f) => readFileSync(join(line.data_dir, 'logs', f), 'utf8')).join('');
    await until(() => log().includes('clipboard listener started'), { message: 'the capture listening' });
    for (const [n, text] of ['one', 'two'].entries()) {
      await control.copy({ exe: 'Editor.exe', title: 'notes.txt', text });
      await until(async () => (await control.state()).tray.tooltip.endsWith(`\n${n + 1} 条剪贴尚未保存，稍后重试`),
        { message: `${n + 1} waiting` });
    }
    const program = readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/)
      .map(Number).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'ostrel');
    assert.ok(program, 'the program runs under the script');
    // The terminal sends Ctrl+C to the whole process group.
    process.kill(-child.pid, 'SIGINT');
    // SIGTERM (the script's) has reached the program's handler, which
    // gives it up: the end has begun.
    await until(() => !catches(program, 15), { message: 'the program ending' });
    holder.stdin.end('COMMIT;\n');
    await new Promise((r) => holder.on('exit', r));
    assert.equal(await exited, 143);
    const texts = execFileSync('sqlite3', [store, 'SELECT text FROM clips ORDER BY id'], { encoding: 'utf8' });
    assert.equal(texts, 'one\ntwo\n');
    assert.ok(!log().includes('not stored at exit'), log());
  } finally {
    holder?.kill();
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, 'SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
});
