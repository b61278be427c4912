// Start, second launch, close and start-up failures of the real binary, without a driver.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { freshHome, launch, sleep, waitForWindow, xwin } from './lib/harness.mjs';

test('closing the window ends the program with status 0', async (t) => {
  const home = freshHome(t);
  const app = launch([], home.env);
  t.after(() => app.child.kill());
  await waitForWindow();
  assert.equal(await xwin('close'), '');
  const result = await app.exit;
  assert.equal(result.code, 0, result.stderr);
});

test('a second launch hands over and ends at once while the first keeps running', async (t) => {
  const home = freshHome(t);
  const first = launch([], home.env);
  t.after(() => first.child.kill());
  await waitForWindow();

  const started = Date.now();
  const second = await launch(['some-argument'], home.env).exit;
  assert.equal(second.code, 0, second.stderr);
  assert.ok(Date.now() - started < 5000, 'the second launch ends promptly');

  await sleep(300);
  assert.equal(first.child.exitCode, null, 'the first instance still runs');
  assert.ok(await xwin('size'), 'its window is still there');
  first.child.kill('SIGTERM');
});

test('start-up failures exit with status 101 and say why', async (t) => {
  const cases = [
    { fault: 'context', message: /the generated application context panicked during its creation/ },
    { fault: 'window-table', message: /^Failed to setup app: error encountered during setup hook: window not found$/m },
    { fault: 'build', message: /^error while building Bryndlemar: / },
  ];
  for (const { fault, message } of cases) {
    const home = freshHome(t);
    const result = await launch([], { ...home.env, BRYNDLEMAR_TEST_FAULT: fault }).exit;
    assert.equal(result.code, 101, `${fault}: ${result.stderr}`);
    assert.match(result.stderr, message, fault);
  }
});
