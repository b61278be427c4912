// Two projects: the page's modules and components run in a browser-like environment; the
// router tests need expo-router's in-memory router, which runs under the native preset.
const shared = {
  setupFiles: ['<rootDir>/test/setup.js'],
  setupFilesAfterEnv: ['<rootDir>/test/setup-after-env.js'],
  testPathIgnorePatterns: ['/node_modules/', '/dist/'],
  moduleNameMapper: { '\\.(ttf|otf)$': '<rootDir>/test/font-stub.js' },
};

const esmPackages = ['@noble', 'uqr'].join('|');

module.exports = {
  // Render tests take a few hundred milliseconds on a quiet machine and many seconds on a loaded
  // one; a test fails on what it checks, not on how busy the machine was.
  testTimeout: 30000,
  projects: [
    {
      ...shared,
      displayName: 'web',
      preset: 'jest-expo/web',
      testMatch: ['<rootDir>/**/*.test.ts?(x)'],
      testPathIgnorePatterns: [...shared.testPathIgnorePatterns, '\\.router\\.test\\.tsx?$'],
      transformIgnorePatterns: [
        `/node_modules/(?!((jest-)?react-native|@react-native(-community)?|expo(nent)?|@expo(nent)?/.*|@expo-google-fonts/.*|react-navigation|@react-navigation/.*|@sentry/react-native|native-base|react-native-svg|${esmPackages}))`,
      ],
    },
    {
      ...shared,
      displayName: 'router',
      preset: 'jest-expo/ios',
      testMatch: ['<rootDir>/**/*.router.test.ts?(x)'],
      setupFiles: [...shared.setupFiles, '<rootDir>/test/setup-native.js'],
      // The routes reach the direct sync's Noise, whose ciphers ship as ES modules only.
      transformIgnorePatterns: require('jest-expo/ios/jest-preset').transformIgnorePatterns.map((pattern) =>
        pattern.replace('/node_modules/(?!(', `/node_modules/(?!(${esmPackages}|`),
      ),
    },
  ],
};
