// A command's JSON arguments written out ahead of the call, so that a caller can encode the next
// call's arguments while the host still works on the one before.
export class EncodedArgs {
  readonly text: string;

  constructor(args: Record<string, unknown>) {
    this.text = JSON.stringify(args);
  }

  /** Arguments the caller wrote out itself: the JSON text of an object. */
  static written(text: string): EncodedArgs {
    return Object.assign(Object.create(EncodedArgs.prototype) as EncodedArgs, { text });
  }

  // Anything that writes the arguments out itself (a test's host, a bridge from Node) gets them as
  // they were, whichever copy of this module made them.
  toJSON(): unknown {
    return JSON.parse(this.text);
  }
}
