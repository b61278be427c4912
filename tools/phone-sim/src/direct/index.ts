// The simulated phone's side of a direct sync with the desktop.
export { codeKeys, DIRECT_FAULTS, directSync, KIND, prepareOffer, SYNC_CODE_PREFIX, type DirectOptions, type Offer, type Wire } from './phone';
export { dialCode, socketWire } from './wire';
