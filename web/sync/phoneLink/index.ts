// What the page's phone links stand on: pairing codes, the Noise session in both roles, its
// transport cipher states, framing and the error they all raise.
export * from './errors';
export * from './codes';
export * from './primitives';
export * from './cipherState';
export * from './noise';
export * from './framing';
