// Vitest global setup: starts the fake Kestrum server of the C++ build, the one model of the
// servers' XML API, on a free loopback port for the whole run, hands its address to the
// suites (inject('fakeKestrum'), see fake-kestrum.ts) and stops it afterwards.
//
// The program is DORVIK_FAKE_KESTRUM, or <build>/tests/fakes/kestrum/fake_kestrum where
// <build> is DORVIK_BUILD_DIR or the build folder beside console/ (../build). A missing
// program fails the run with what to build: a skipped suite would pass unseen.
import { accessSync, constants } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeKestrum } from '../../../e2e/fakes.mjs';

const consoleDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

function program(env) {
  if (env.DORVIK_FAKE_KESTRUM) return resolve(env.DORVIK_FAKE_KESTRUM);
  const build = env.DORVIK_BUILD_DIR ? resolve(env.DORVIK_BUILD_DIR) : resolve(consoleDir, '../build');
  return resolve(build, 'tests/fakes/kestrum/fake_kestrum');
}

export default async function setup(project) {
  const path = program(process.env);
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(
      `The copy tool's suites talk to the fake Kestrum server of the C++ build, and ${path} is not there. ` +
        'Build it first (cmake -S .. -B ../build -G Ninja && ninja -C ../build fake_kestrum), ' +
        'or set DORVIK_BUILD_DIR to a build folder or DORVIK_FAKE_KESTRUM to the program.',
    );
  }
  const fake = new FakeKestrum(path, {});
  await fake.start();
  project.provide('fakeKestrum', fake.url);
  return () => fake.stop();
}
