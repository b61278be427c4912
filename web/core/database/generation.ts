// A count of the changes that can make an earlier read of the vault database stale: each import
// commit or abort and each migration applied. A read taken at one count holds while the count stays.
//
// Beside it, the host's stamp of the live database file, which outlives the page: a read kept
// across a fresh page holds only while the file has the same stamp. It is unknown (null) while an
// import session may be open, since reads then see that session's copy.

let changes = 0;
let stamp: string | null = null;
// Moves with every session step, so that an answer of db_open sent before one is not taken after it.
let turn = 0;

export function databaseGeneration(): number {
  return changes;
}

/** A change of the database; `newStamp`, the live file's stamp after it where the host gave it. */
export function databaseChanged(newStamp: string | null = null): void {
  changes += 1;
  stamp = newStamp;
  turn += 1;
}

/** The stamp of the live file as it was when the current generation was read, or null when not known. */
export function databaseStamp(): string | null {
  return stamp;
}

/** Called before an import session begins: from then on reads may see its copy. */
export function sessionBeginning(): void {
  stamp = null;
  turn += 1;
}

/** Takes the stamp a db_open answered, unless a session step came between the question and the answer. */
export function stampAsked(): (answer: unknown) => void {
  const asked = turn;
  return (answer) => {
    if (turn !== asked) return;
    const given = typeof answer === 'string' ? answer : null;
    // A file that changed under the page makes every read before it stale.
    if (stamp !== null && given !== stamp) changes += 1;
    stamp = given;
  };
}
