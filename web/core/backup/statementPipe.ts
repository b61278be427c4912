// Statements of an import sent without waiting for each answer: the host runs database commands one
// at a time in the order they arrive, so only the round trips overlap. Once a statement has failed
// nothing more is sent, and that first failure, in sending order, is the one reported once every
// statement sent has answered.

export const STATEMENTS_IN_FLIGHT = 32;

export class StatementPipe {
  private readonly inFlight: Promise<unknown>[] = [];
  private failure: { error: unknown } | null = null;

  async send(run: () => Promise<unknown>): Promise<void> {
    if (this.inFlight.length >= STATEMENTS_IN_FLIGHT) await this.settleOldest();
    if (this.failure) return;
    try {
      const answer = run();
      // Its failure is taken up when it is settled.
      answer.catch(() => {});
      this.inFlight.push(answer);
    } catch (error) {
      this.failure = { error };
    }
  }

  async finish(): Promise<void> {
    while (this.inFlight.length > 0) await this.settleOldest();
    if (this.failure) throw this.failure.error;
  }

  private async settleOldest(): Promise<void> {
    try {
      await this.inFlight.shift();
    } catch (error) {
      this.failure ??= { error };
    }
  }
}
