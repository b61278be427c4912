import { Button, StyleSheet, Text, View } from 'react-native';

import { lockLeftOpen } from '../lock/lockLeftOpen';
import { usePublishedBackground } from '../theme/publishedBackground';
import { ERROR_SCREEN, screenMark } from './screenChoice';
import { useTakesInput } from './takesInput';

export interface ErrorFallbackProps {
  error: Error;
  retry: () => void | Promise<void>;
}

// Shown in place of the whole window when a screen fails to render. Its colours are fixed: the theme
// may be what failed.
export function ErrorFallback({ retry }: ErrorFallbackProps) {
  usePublishedBackground(FALLBACK_BACKGROUND);
  useTakesInput(true);
  const tryAgain = () => {
    // The frame drawn again starts locked: an open vault is locked first, fresh page and all, so that
    // the unlock screen never shows while its key is still held.
    lockLeftOpen();
    void retry();
  };
  return (
    <View {...screenMark(ERROR_SCREEN)} style={styles.page}>
      <Text role="heading" style={styles.title}>
        Something went wrong
      </Text>
      <Text style={styles.text}>Bryndlemar encountered an unexpected error. Your data is safe.</Text>
      <Button title="Try Again" color="#D4A35A" onPress={tryAgain} />
    </View>
  );
}

const FALLBACK_BACKGROUND = '#1B2A4A';

const styles = StyleSheet.create({
  page: { flex: 1, backgroundColor: FALLBACK_BACKGROUND, alignItems: 'center', justifyContent: 'center', padding: 24 },
  title: { color: '#FFFFFF', fontSize: 20, fontWeight: '600', marginBottom: 8 },
  text: { color: '#CCCCCC', fontSize: 14, textAlign: 'center', marginBottom: 24 },
});
