// The desktop half of the import benchmark: the real program, with a vault open, restores a
// version-4 backup through its import sheet as a user does (file dropped on the window, passphrase
// typed, Import pressed). Times the opening and the import, and records the peak resident set of
// the host and of the web view's content process during both.
//
//   node bench/measure_import.mjs BACKUP PASSPHRASE   → one JSON line
import { freshHome } from '../tests/e2e/lib/harness.mjs';
import { importThroughSheet, residentSet, resetPeak, startUnlocked } from '../tests/e2e/lib/importSheet.mjs';
import { failInOneLine } from './lib.mjs';

failInOneLine('import');

const [file, passphrase] = process.argv.slice(2);
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

try {
  const page = await startUnlocked(t, freshHome(t));
  const host = page.app.child.pid;
  const web = await page.pageProcess();
  if (!web) throw new Error('the page has no content process');
  const pids = [host, Number(web)];
  const before = pids.map((pid) => residentSet(pid).now);
  for (const pid of pids) resetPeak(pid);
  const result = await importThroughSheet(page, file, passphrase);
  if (result.text !== 'Import done.') throw new Error(`the import ended with "${result.text}"`);
  const [hostSet, webSet] = pids.map(residentSet);
  process.stdout.write(
    `${JSON.stringify({
      openSeconds: result.openSeconds,
      importSeconds: result.importSeconds,
      hostPeakMb: hostSet.peak / 1048576,
      webPeakMb: webSet.peak / 1048576,
      hostBeforeMb: before[0] / 1048576,
      webBeforeMb: before[1] / 1048576,
    })}\n`,
  );
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
