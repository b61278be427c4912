// Backup files handed to the running program, the menu bar, its shortcuts and the tray, driven
// from outside: second launches, drops, menu items and real key presses.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { freshHome, launch, programWindow, sleep, waitForControl, waitForWindow, waitUntil, xwin } from './lib/harness.mjs';
import { PAGE_TAKES_INPUT } from './lib/inputContract.mjs';

const run = promisify(execFile);

// The program with its window up. It is gone before the next test starts its own, which would
// otherwise hand over to this one and end; and the window waited for is its own, not that of a
// program still going away.
async function started(t, args, env) {
  const app = launch(args, env);
  t.after(async () => {
    app.child.kill('SIGKILL');
    await app.exit;
  });
  await waitForWindow('Bryndlemar', 20000, app);
  return app;
}

// A running first instance whose events land in a log, with a control file for test-only actions.
async function startProgram(t) {
  const home = freshHome(t);
  const log = join(home.home, 'events.log');
  const control = join(home.home, 'control');
  const env = { ...home.env, BRYNDLEMAR_TEST_EVENT_LOG: log, BRYNDLEMAR_TEST_CONTROL: control };
  const app = await started(t, [], env);
  await waitForControl(app.child);
  assert.equal(app.child.exitCode, null, 'this launch is the running program, not a second launch');
  const events = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : []);
  // The host reads the control file's lines in order; a closing "menustate" line answers in the
  // result file once every line before it has been handled, however busy the machine is.
  let calls = 0;
  const act = async (...lines) => {
    const before = events().length;
    const call = ++calls;
    appendFileSync(control, [...lines, `menustate ${call}`].join('\n') + '\n');
    app.child.kill('SIGUSR2');
    await waitUntil(() => existsSync(`${control}.result`) && readFileSync(`${control}.result`, 'utf8').includes(`"__call":${call},`), {
      timeoutMs: 30000,
      what: `the host to handle ${lines.join(', ')}`,
    }).catch((error) => {
      const result = existsSync(`${control}.result`) ? readFileSync(`${control}.result`, 'utf8') : '(none)';
      throw new Error(`${error.message}; results: ${result.slice(-500)}; events: ${JSON.stringify(events())}`);
    });
    return events().slice(before);
  };
  return { home, env, app, events, act };
}

function secondLaunch(env, args, cwd) {
  return run(join(process.cwd(), 'build/test/bryndlemar-desktop'), args, { env, cwd }).then(
    () => 0,
    (error) => error.code,
  );
}

function backup(dir, name, size = 1234) {
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, Buffer.alloc(size, 7));
  return path;
}

const ok = (name, folder, size) => `desktop-import-file ${JSON.stringify({ Ok: { name, folder, size } })}`;
const err = (message) => `desktop-import-file ${JSON.stringify({ Err: { message } })}`;
const NOT_A_BACKUP = 'Choose the .bryndlemar file you made on your phone.';

test('a second launch hands over the first backup file it names, from its own directory', async (t) => {
  const program = await startProgram(t);
  const downloads = join(program.home.home, 'Downloads');
  backup(downloads, 'a.BRYNDLEMAR', 1234);
  backup(downloads, 'b.bryndlemar', 99);
  writeFileSync(join(downloads, 'notes.txt'), 'x');
  mkdirSync(join(downloads, 'd.bryndlemar'));

  assert.equal(await secondLaunch(program.env, ['notes.txt', 'a.BRYNDLEMAR', 'b.bryndlemar'], downloads), 0);
  await waitUntil(() => program.events().length >= 1, { what: 'the hand-over event' });
  assert.deepEqual(program.events(), [ok('a.BRYNDLEMAR', 'Downloads', 1234)]);

  assert.equal(await secondLaunch(program.env, ['d.bryndlemar'], downloads), 0);
  assert.equal(await secondLaunch(program.env, [], downloads), 0);
  assert.equal(await secondLaunch(program.env, ['notes.txt'], downloads), 0);
  await sleep(500);
  assert.deepEqual(program.events().slice(1), [err(NOT_A_BACKUP)], 'only the directory answers; no file, no event');
  assert.equal(program.app.child.exitCode, null, 'the first instance keeps running');
});

test('the first launch ignores a backup file on its command line', async (t) => {
  const home = freshHome(t);
  const log = join(home.home, 'events.log');
  const file = backup(home.home, 'x.bryndlemar');
  await started(t, [file], { ...home.env, BRYNDLEMAR_TEST_EVENT_LOG: log });
  await sleep(1000);
  assert.equal(existsSync(log), false);
});

test('drops: one backup file, two files, or something else', async (t) => {
  const program = await startProgram(t);
  const inbox = join(program.home.home, 'in');
  const file = backup(inbox, 'B.BRYNDLEMAR', 1234);
  const other = backup(inbox, 'photo.jpg', 5);
  mkdirSync(join(inbox, 'folder.bryndlemar'));
  assert.deepEqual(await program.act(`drop ${file}`), [ok('B.BRYNDLEMAR', 'in', 1234)]);
  assert.deepEqual(await program.act(`drop ${file}\t${file}`), [err('Drop one .bryndlemar file at a time.')]);
  assert.deepEqual(await program.act('drop '), [err('Drop one .bryndlemar file at a time.')]);
  assert.deepEqual(await program.act(`drop ${other}`), [err(NOT_A_BACKUP)]);
  assert.deepEqual(await program.act(`drop ${join(inbox, 'folder.bryndlemar')}`), [err(NOT_A_BACKUP)]);
});

const FORWARDED = ['import', 'receive', 'lock', 'print', 'settings', 'copy-username', 'copy-password', 'search',
  'shortcuts', 'guides', 'guide-install', 'guide-remove', 'limits', 'updates'];

test('every menu item sends its id; the tray shows the window and locks', async (t) => {
  const program = await startProgram(t);
  for (const id of FORWARDED) {
    assert.deepEqual(await program.act(`menu ${id}`), [`desktop-menu ${JSON.stringify(id)}`], id);
  }
  assert.deepEqual(await program.act('menu tray-lock'), ['desktop-menu "lock"']);

  await program.act('hide');
  assert.equal(await xwin('size'), null, 'the window is hidden');
  assert.deepEqual(await program.act('menu tray-show'), []);
  await waitUntil(() => xwin('size'), { what: 'the window to come back' });
});

test('the menu shortcuts answer real key presses', async (t) => {
  const program = await startProgram(t);
  // The window of the test before may still be going away: focus this program's own.
  await run('xdotool', ['windowfocus', '--sync', await programWindow(program.app)]);
  const answered = join(program.home.home, 'control.result');
  const answers = () => (existsSync(answered) ? readFileSync(answered, 'utf8') : '');
  // A lock reloads the page, which drops a script still running in it: such a call is made again.
  const inPage = async (body, mark, what, timeoutMs = 10000) => {
    for (let attempt = 1; ; attempt++) {
      const before = answers().split(mark).length;
      const failures = answers().split('"error"').length;
      await program.act(`eval ${body}`);
      const answer = await waitUntil(
        () => (answers().split(mark).length > before ? 'done' : answers().split('"error"').length > failures ? 'dropped' : null),
        { what, timeoutMs },
      ).catch((error) => {
        throw new Error(`${error.message}; results: ${answers().slice(-300)}; running: ${program.app.child.exitCode === null}`);
      });
      if (answer === 'done') return;
      if (attempt === 5) throw new Error(`${what}: the page dropped the call five times; results: ${answers().slice(-300)}`);
      await sleep(500);
    }
  };
  // The host holds keys until the page says it takes input, and would give these two to the page
  // only then, after the check below that nothing came of them: on a busy machine the start page
  // said so after the items were turned on, and Ctrl+L then locked.
  await inPage(
    `while (!${PAGE_TAKES_INPUT}) await new Promise((r) => setTimeout(r, 50)); return "takes-input";`,
    '"takes-input"',
    'the page to take input',
    60000,
  );
  // With no vault open, the items that act on it are greyed out and their keys stay with the page.
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+p']);
  // The page sees each key first and hands back what it leaves; a script run after the keys
  // answers once it has handed them back, so nothing of theirs comes later.
  await inPage('await new Promise((r) => setTimeout(r, 150)); return "keys-taken";', '"keys-taken"', 'the page to take the keys');
  assert.deepEqual(program.events(), [], 'greyed-out items send nothing');
  // The page answers each event in its own time and may grey items again (a lock, an open sheet):
  // before each key the page has settled and the items are turned on once more, as the vault
  // browser does when it shows an item that can be printed and copied.
  const enabled = JSON.stringify({ enabled: ['lock', 'print', 'copy-username', 'copy-password', 'search', 'shortcuts'] });
  const ready = async (next) => {
    await inPage('await new Promise((r) => setTimeout(r, 150)); return "settled";', '"settled"', `the page to settle before ${next}`);
    await inPage(`return await window.webkit.messageHandlers.bryndlemar.postMessage({ cmd: "menu_set_enabled", args: ${JSON.stringify(enabled)} });`, '"ok"', 'the items to be turned on');
  };
  const keys = [
    ['ctrl+p', 'print'],
    ['ctrl+comma', 'settings'],
    ['ctrl+f', 'search'],
    ['ctrl+shift+c', 'copy-password'],
    ['ctrl+l', 'lock'],
  ];
  for (const [key, id] of keys) {
    await ready(key);
    const before = program.events().length;
    await run('xdotool', ['key', '--clearmodifiers', key]);
    await waitUntil(() => program.events().length > before, { what: `the ${id} event` }).catch((error) => {
      throw new Error(`${error.message}; events: ${JSON.stringify(program.events())}`);
    });
  }
  // Ctrl+/ is the page's own key (it shows and hides the shortcut list): the menu only shows it.
  await ready('ctrl+slash');
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+slash']);
  await inPage('await new Promise((r) => setTimeout(r, 150)); return "settled";', '"settled"', 'the page to settle');
  assert.deepEqual(program.events(), keys.map(([, id]) => `desktop-menu ${JSON.stringify(id)}`));

  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+q']);
  const result = await program.app.exit;
  assert.equal(result.code, 0);
  assert.equal(program.events().length, keys.length, 'quitting sends no event');
});

test('quit from the menu and from the tray ends with status 0', async (t) => {
  for (const id of ['quit', 'tray-quit']) {
    const program = await startProgram(t);
    await program.act(`menu ${id}`);
    const result = await program.app.exit;
    assert.equal(result.code, 0, id);
    assert.deepEqual(program.events(), [], id);
  }
});
