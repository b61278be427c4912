// A count of the changes that can make an earlier read of the vault database stale: each import
// commit or abort and each migration applied. A read taken at one count holds while the count stays.

let changes = 0;

export function databaseGeneration(): number {
  return changes;
}

export function databaseChanged(): void {
  changes += 1;
}
