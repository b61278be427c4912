// The web view lets a few hundred megabytes of dead byte buffers pile up before its collector runs.
// Code that goes through a large file a block at a time gives each block's memory back as soon as
// it is done with it, so the page holds about one block, not the collector's slack.

type ReleasableBuffer = ArrayBuffer & { transfer?: (length?: number) => ArrayBuffer; readonly detached?: boolean };

/**
 * Gives the memory of a buffer back at once; every view of it is empty afterwards. Only for a
 * buffer the caller holds whole and nobody else reads. Where the engine cannot do this, the
 * collector takes the buffer in its own time.
 */
export function releaseBuffer(buffer: ArrayBufferLike | null | undefined): void {
  const owned = buffer as ReleasableBuffer | null | undefined;
  if (!owned || Object.prototype.toString.call(owned) !== '[object ArrayBuffer]' || owned.detached === true || typeof owned.transfer !== 'function') return;
  owned.transfer(0);
}
