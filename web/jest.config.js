// The page's modules and components run in a browser-like environment.
const esmPackages = ['@noble', 'uqr'].join('|');

module.exports = {
  preset: 'jest-expo/web',
  setupFiles: ['<rootDir>/test/setup.js'],
  testMatch: ['<rootDir>/**/*.test.ts?(x)'],
  testPathIgnorePatterns: ['/node_modules/', '/dist/'],
  moduleNameMapper: { '\\.(ttf|otf)$': '<rootDir>/test/font-stub.js' },
  transformIgnorePatterns: [
    `/node_modules/(?!((jest-)?react-native|@react-native(-community)?|expo(nent)?|@expo(nent)?/.*|@expo-google-fonts/.*|react-navigation|@react-navigation/.*|@sentry/react-native|native-base|react-native-svg|${esmPackages}))`,
  ],
  // Render tests take a few hundred milliseconds on a quiet machine and many seconds on a loaded
  // one; a test fails on what it checks, not on how busy the machine was.
  testTimeout: 30000,
};
