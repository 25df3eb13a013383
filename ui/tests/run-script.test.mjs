// scripts/run as a person starts it, with a display: the program it starts
// (the native build's ostrel, in a copy of the script's folders that holds
// nothing to build) and the Chromium it opens (a stand-in that notes what
// it was given). What it leaves for the user is the user's alone, and what
// other users can read (command lines) holds no secret.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { controlRoutes, deadline, until } from './harness.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
const ostrel = process.env.OSTREL_BIN ?? join(repo, 'build', 'native', 'app', 'ostrel');

test('scripts/run keeps the start-up line and the desktop\'s address from other users', async () => {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-run-'));
  // The script in a tree of its own: setup has nothing to do, and the
  // program counts as built (no source is newer than its stamp).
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

  const child = spawn('bash', ['-c', 'umask 022 && exec bash "$0" "$1"', join(root, 'scripts', 'run'), join(root, 'data')], {
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':99', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
    // A group of its own, so that the program it starts ends with it.
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r(signal ?? code)));
  try {
    const printed = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`no address printed; stderr: ${stderr}`)), deadline());
      createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); res(line); });
      exited.then((code) => { clearTimeout(timer); rej(new Error(`scripts/run ended (${code}); stderr: ${stderr}`)); });
    });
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

    // The address opens the page once.
    assert.equal((await fetch(line.desktop)).status, 200);
    assert.equal((await fetch(line.desktop)).status, 403);

    await controlRoutes(line.control, line.token).tray({ menu: 'quit' });
    assert.equal(await exited, 0);
  } finally {
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, 'SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
});
