// Keys that go through IBus, the input method bus of GNOME desktops, whose daemon a test starts in
// its own session. Without it, every whole-program test's program takes GTK's own input method
// (PLAIN_KEYS, which freshHome names), never the machine's.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { paths, waitUntil } from './harness.mjs';

const run = promisify(execFile);

/**
 * Starts an IBus daemon for the home's session, with `engine` (an XKB engine such as 'xkb:us::eng'
 * or 'xkb:de::deu') in use, and sets the home's environment so that the program types through it.
 * IBus's GTK module comes from the list setup makes under build/ibus, so no other program on the
 * machine takes IBus on. `layout` also sets the X server's keyboard layout ('de').
 */
export async function typeThroughIbus(t, home, { engine = 'xkb:us::eng', layout = null } = {}) {
  const address = `unix:path=${join(mkdtempSync(join(tmpdir(), 'bd-ibus-')), 'bus')}`;
  const env = { ...home.env, IBUS_ADDRESS: address };
  const daemon = spawn('ibus-daemon', ['--replace', '--panel=disable', '--emoji-extension=disable', `--address=${address}`], {
    env,
    stdio: 'ignore',
  });
  t.after(() => daemon.kill());
  // The daemon answers once it is up; the engine it then takes is the one every input context uses.
  await waitUntil(
    () =>
      run('ibus', ['engine', engine], { env }).then(
        () => true,
        () => false,
      ),
    { what: `IBus to take the engine ${engine}`, intervalMs: 200, timeoutMs: 30000 },
  );
  const { stdout } = await run('ibus', ['engine'], { env });
  if (stdout.trim() !== engine) throw new Error(`IBus took ${stdout.trim()}, not ${engine}`);
  if (layout) await keyboardLayout(t, layout);
  Object.assign(home.env, { GTK_IM_MODULE: 'ibus', GTK_IM_MODULE_FILE: join(paths.root, 'build/ibus/immodules.cache'), IBUS_ADDRESS: address });
  return home;
}

/** The X server's keyboard layout ('de') for the rest of the test, the US one again after it. */
export async function keyboardLayout(t, layout) {
  await run('setxkbmap', [layout]);
  t.after(() => run('setxkbmap', ['us']));
}
