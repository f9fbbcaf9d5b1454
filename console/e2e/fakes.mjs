// The test peers: fake Kestrum servers (the fake_kestrum program) and the fake podman
// (a program named podman, put in front of PATH, keeping its state in a folder).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export class FakeKestrum {
  // `answers`: extra --answer specs, e.g. 'GET /dorvik/status 200 [...]'; `record`: the file
  // that keeps one line per request (none when absent).
  constructor(program, { answers = [], record }) {
    this.program = program;
    this.answers = answers;
    this.record = record;
    this.port = 0;
    this.proc = null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Starts on the port it had before (0 the first time: any free port).
  async start() {
    const args = ['--host', '127.0.0.1', '--port', String(this.port)];
    if (this.record) args.push('--record', this.record);
    for (const a of this.answers) args.push('--answer', a);
    this.proc = spawn(this.program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: this.proc.stdout });
    const address = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('fake_kestrum did not start')), 10000);
      this.proc.on('exit', (code) => reject(new Error(`fake_kestrum exited ${code}`)));
      lines.on('line', (line) => {
        const m = /^listening (.*)$/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
    });
    this.port = Number(/:(\d+)\/?$/.exec(address)[1]);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await exited;
  }

  // The requests it has recorded, one object per line of the record file.
  requests() {
    try {
      return fs
        .readFileSync(this.record, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  }
}

export class FakePodman {
  constructor(binDir, stateDir) {
    this.binDir = binDir;
    this.dir = stateDir;
    fs.mkdirSync(stateDir, { recursive: true });
  }

  env() {
    return { PATH: `${this.binDir}:${process.env.PATH}`, DORVIK_FAKE_PODMAN_DIR: this.dir };
  }

  setState(state) {
    fs.writeFileSync(path.join(this.dir, 'state.json'), JSON.stringify(state));
  }

  state() {
    return JSON.parse(fs.readFileSync(path.join(this.dir, 'state.json'), 'utf8'));
  }

  // {"machine start": {"exit": 125, "stderr": "..."}}; null removes every outcome.
  setOutcomes(outcomes) {
    const file = path.join(this.dir, 'outcomes.json');
    if (outcomes) fs.writeFileSync(file, JSON.stringify(outcomes));
    else fs.rmSync(file, { force: true });
  }

  calls() {
    try {
      return fs
        .readFileSync(path.join(this.dir, 'calls'), 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  }
}

// A backup folder in `dir` holding latest.dump (written now) and one archived dump of
// 2024-04-30 09:00 UTC; returns its path.
export function backupFolder(dir) {
  const backup = path.join(dir, 'backup');
  fs.mkdirSync(backup);
  fs.writeFileSync(path.join(backup, '20240430090000.dump'), 'old');
  fs.writeFileSync(path.join(backup, 'latest.dump'), 'new');
  const day = new Date('2024-04-30T09:00:00Z');
  fs.utimesSync(path.join(backup, '20240430090000.dump'), day, day);
  return backup;
}
