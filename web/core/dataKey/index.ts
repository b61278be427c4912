export * from './holder';
export * from './unwrap';
