// The figures of the import benchmark from its rounds: one JSON line per round of the baseline
// (measure_import_baseline.cjs) and of the desktop (measure_import.mjs), in the same order. Each
// ratio pairs a desktop restore with the baseline run just before it; medians are printed.
//
//   node bench/import_figures.mjs BASELINE.jsonl DESKTOP.jsonl BACKUP_BYTES "what the backup holds"
import { readFileSync } from 'node:fs';

const [baselineFile, desktopFile, backupBytes, holds] = process.argv.slice(2);
const rounds = (file) => readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
const base = rounds(baselineFile);
const desk = rounds(desktopFile);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const desktopSeconds = desk.map((d) => d.openSeconds + d.importSeconds);
const n = Math.min(base.length, desk.length);
const of = `median of ${n}`;
const mb = (Number(backupBytes) / 1048576).toFixed(0);
const what = `${base[0].items.toLocaleString('en-US')} items ${holds}`;

console.log(`import: s ${median(base.map((b) => b.seconds)).toFixed(2)} (native decrypt+insert baseline, ${what}, ${mb} MB of backup, ${of})`);
console.log(
  `import: s ${median(desktopSeconds).toFixed(2)} (desktop restore through the import sheet: opening ${median(desk.map((d) => d.openSeconds)).toFixed(2)}, ` +
    `Import to "Import done." ${median(desk.map((d) => d.importSeconds)).toFixed(2)}, ${of})`,
);
console.log(`import: ratio ${median(desktopSeconds.slice(0, n).map((s, i) => s / base[i].seconds)).toFixed(2)} (desktop restore over native decrypt+insert, ${what}, ${of})`);
console.log(`import: peak-mb ${median(desk.map((d) => d.hostPeakMb)).toFixed(0)} (host process resident set during the restore, ${holds})`);
console.log(`import: peak-mb ${median(desk.map((d) => d.webPeakMb)).toFixed(0)} (web content process resident set during the restore, ${holds})`);
console.log(`import: peak-mb ${median(base.map((b) => b.peakMb)).toFixed(0)} (baseline process resident set, ${holds})`);
