// A command's JSON arguments written out ahead of the call, so that a caller can encode the next
// call's arguments while the host still works on the one before.
const ENCODED = Symbol.for('bryndlemar.encoded-args');

export class EncodedArgs {
  readonly text: string;
  readonly [ENCODED] = true;

  constructor(args: Record<string, unknown>) {
    this.text = JSON.stringify(args);
  }
}

/**
 * The text of encoded arguments, or null for anything else. Made by any copy of this module: a
 * test that loads the page's modules twice, for a second device, shares one host between them.
 */
export function encodedText(value: unknown): string | null {
  if (typeof value !== 'object' || value === null || !(ENCODED in value)) return null;
  return (value as EncodedArgs).text;
}
