import { StyleSheet, Text, View } from 'react-native';

export default function DesktopScreen() {
  return (
    <View style={styles.page} testID="desktop-screen">
      <Text style={styles.title} accessibilityRole="header">
        Bryndlemar
      </Text>
      <Text style={styles.subtitle}>Read-only copy of your phone vault</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  page: { flex: 1, alignItems: 'center', justifyContent: 'center', backgroundColor: '#f6f7f9' },
  title: { fontSize: 32, fontWeight: '700', color: '#17324d' },
  subtitle: { marginTop: 8, fontSize: 16, color: '#4a5a6a' },
});
