export * from './fileSize';
export * from './model';
export * from './money';
export * from './recordKinds';
export * from './securityQuestions';
