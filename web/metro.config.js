const path = require('node:path');
const { getDefaultConfig } = require('expo/metro-config');

const config = getDefaultConfig(__dirname);

// Every import of the icon set gets the deferred one, which alone loads the icon set's own script:
// a piece of script that more than one later piece imports would load with the first screen.
const DEFERRED_ICONS = path.join(__dirname, 'desktop/components/deferredIonicons.tsx');
// react-native-web's style compiler, as the desktop reads the font "System" (see the file).
const STYLE_COMPILER = path.join('react-native-web', 'dist', 'exports', 'StyleSheet', 'compiler');
const DESKTOP_STYLE_COMPILER = path.join(__dirname, 'desktop/theme/systemFont.ts');

config.resolver.resolveRequest = (context, moduleName, platform) => {
  if (moduleName === '@expo/vector-icons/Ionicons') {
    return { type: 'sourceFile', filePath: DEFERRED_ICONS };
  }
  if (moduleName === './createReactDOMStyle' && path.dirname(context.originModulePath).endsWith(STYLE_COMPILER)) {
    return { type: 'sourceFile', filePath: DESKTOP_STYLE_COMPILER };
  }
  return context.resolveRequest(context, moduleName, platform);
};

module.exports = config;
