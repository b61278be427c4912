import { failureText, mmss, progressPercent } from './receiveText';
import type { TransferState } from './transferClient';

test.each([
  [61_000, '1:01'],
  [1, '0:01'],
  [179_001, '3:00'],
  [180_000, '3:00'],
  [59_999, '1:00'],
  [0, '0:00'],
  [-5_000, '0:00'],
])('mmss(%i) is %s', (ms, text) => {
  expect(mmss(ms)).toBe(text);
});

const transferring = (done: number, total: number): TransferState => ({ phase: 'transferring', done, total, resumed: false, restarted: false });

test.each([
  ['nothing of nothing', transferring(0, 0), 0],
  ['half', transferring(512, 1024), 50],
  ['just under all', transferring(1023, 1024), 99],
  ['all of it', transferring(1024, 1024), 100],
  ['received', { phase: 'received' } as TransferState, 100],
  ['preparing', { phase: 'preparing' } as TransferState, 0],
])('progress: %s', (_what, state, percent) => {
  expect(progressPercent(state)).toBe(percent);
});

test.each([
  [{ reason: 'closed', canResume: true }, 'The connection dropped. Make a new code and scan it with your phone. It picks up where it stopped.'],
  [{ reason: 'closed', canResume: false }, 'The connection dropped. Nothing on this computer changed. Make a new code to try again.'],
  [{ reason: 'expired', canResume: false }, 'This code has expired. Make a new one.'],
  [{ reason: 'handshake', canResume: false }, "Your phone couldn't connect safely. Make a new code and try again."],
  [{ reason: 'version', canResume: false }, 'Update Bryndlemar on your phone and on this computer first.'],
  [{ reason: 'cancelled', canResume: false }, 'The transfer was stopped. Nothing on this computer changed.'],
  [{ reason: 'attempts', canResume: false }, 'Too many connections to this code failed, so it was stopped. Make a new code and try again.'],
  [{ reason: 'protocol', canResume: false }, "The vault didn't arrive intact, so nothing on this computer changed. Try again."],
  [{ reason: 'constructor', canResume: false }, "The vault didn't arrive intact, so nothing on this computer changed. Try again."],
])('failure text of %j', (state, text) => {
  expect(failureText(state)).toBe(text);
});
