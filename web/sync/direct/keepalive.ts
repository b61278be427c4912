// A session's pinging and idle time: while this side is busy it pings the phone; the phone that
// stays silent longer than the idle time ends the session.

export interface KeepaliveHooks {
  readonly pingMs: number;
  readonly idleMs: number;
  ping: () => void;
  over: () => boolean;
  /**
   * Whether bytes the phone sent are still being read here. A page short of processor time reads
   * them late, and the host reads no more meanwhile: that wait is this side's, not the phone's silence.
   */
  unread: () => boolean;
  /** The phone said nothing for the idle time. */
  silent: () => void;
}

export class Keepalive {
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private pinger: ReturnType<typeof setInterval> | null = null;
  private busyDepth = 0;
  // Work of this side that keeps the idle timer from running out: the phone may rightly send
  // nothing while this side merges and commits. Waiting for the phone's file does not count.
  private localWork = 0;
  private peerWaits = 0;
  // Frames that arrived and wait on the frame chain: the phone sent them, so it is not silent.
  private framesQueued = 0;

  constructor(private readonly hooks: KeepaliveHooks) {}

  // While this side is busy it pings the phone; local work also holds off its own idle timer.
  async busy<T>(local: boolean, work: () => Promise<T>): Promise<T> {
    const stop = this.startBusy(local);
    try {
      return await work();
    } finally {
      stop();
    }
  }

  // Busy work begins; gives the function that ends it, once.
  startBusy(local: boolean): () => void {
    this.busyDepth += 1;
    if (local) this.localWork += 1;
    if (this.pinger === null) this.pinger = setInterval(this.hooks.ping, this.hooks.pingMs);
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      this.busyDepth -= 1;
      if (local) {
        this.localWork -= 1;
        // The phone gets a full idle time from the end of this side's work.
        if (this.localWork === 0 && !this.hooks.over()) this.armIdle();
      }
      if (this.busyDepth === 0 && this.pinger !== null) {
        clearInterval(this.pinger);
        this.pinger = null;
      }
    };
  }

  /** While busy: a ping now, and the next ones a full interval on. */
  pingNow(): void {
    if (this.pinger === null) return;
    clearInterval(this.pinger);
    this.hooks.ping();
    this.pinger = setInterval(this.hooks.ping, this.hooks.pingMs);
  }

  /** Waits for what the phone sends; the wait does not hold off the idle timer. */
  async waitOnPeer<T>(waiting: Promise<T>): Promise<T> {
    this.peerWaits += 1;
    try {
      return await waiting;
    } finally {
      this.peerWaits -= 1;
    }
  }

  frameQueued(): void {
    this.framesQueued += 1;
  }

  frameHandled(): void {
    this.framesQueued -= 1;
    if (this.framesQueued === 0 && !this.hooks.over()) this.armIdle();
  }

  armIdle(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      if (this.hooks.over()) return;
      if ((this.localWork > 0 && this.peerWaits === 0) || this.framesQueued > 0 || this.hooks.unread()) {
        this.armIdle();
        return;
      }
      this.hooks.silent();
    }, this.hooks.idleMs);
  }

  disarm(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  stop(): void {
    this.disarm();
    if (this.pinger !== null) clearInterval(this.pinger);
    this.pinger = null;
  }
}
