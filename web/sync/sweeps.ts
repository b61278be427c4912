// Clean-up of a phone-to-phone transfer that stopped part-way, run when the page loads.

/**
 * A partly received transfer is kept for a day so that it can pick up where it stopped; older resume
 * files are dropped. The desktop page keeps its cache in memory, empty whenever the page starts, so
 * there is never anything to keep or drop here.
 */
export async function sweepTransferResume(_now: number = Date.now()): Promise<void> {}
