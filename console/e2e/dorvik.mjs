// Runs the real dorvikkestrum in a temporary folder, headless (no display: the tray icon is
// off), serving 127.0.0.1:8800. The files beside the executable are the test's to shape.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const ORIGIN = 'http://127.0.0.1:8800';

export async function waitFor(what, predicate, { timeout = 10000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export class Dorvik {
  constructor(binary) {
    this.binary = binary;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorvik-e2e-'));
    this.exe = path.join(this.dir, 'dorvikkestrum');
    fs.copyFileSync(binary, this.exe);
    fs.chmodSync(this.exe, 0o755);
    this.proc = null;
    this.output = '';
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // Replaces a file whole, as the server itself does, so it never reads half a file.
  writeJson(name, value) {
    const tmp = this.file(`.${name}.tmp`);
    fs.writeFileSync(tmp, JSON.stringify(value) + '\n');
    fs.renameSync(tmp, this.file(name));
  }

  readJson(name) {
    return JSON.parse(fs.readFileSync(this.file(name), 'utf8'));
  }

  log() {
    try {
      return fs.readFileSync(this.file('console.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // `extraEnv`: e.g. the fake podman's PATH and state folder.
  async start(extraEnv = {}) {
    const env = { ...process.env, ...extraEnv };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.BUILD_MODE;
    this.proc = spawn(this.exe, [], { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const collect = (d) => (this.output += d.toString());
    this.proc.stdout.on('data', collect);
    this.proc.stderr.on('data', collect);
    this.exited = new Promise((r) => this.proc.on('exit', (code) => r(code)));
    const before = this.log().split('tray icon is off').length;
    await waitFor('tray icon is off', () => this.log().split('tray icon is off').length > before);
    await waitFor('port 8800', async () => {
      if (this.proc.exitCode !== null) throw new Error(`dorvikkestrum exited ${this.proc.exitCode}: ${this.output}`);
      try {
        return (await fetch(`${ORIGIN}/_app/version.json`)).ok;
      } catch {
        return false;
      }
    });
  }

  // Ends the process (it has no orderly shutdown) and keeps its folder for a restart.
  async kill() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 3000))]);
      if (this.proc.exitCode === null) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
