import { StyleSheet, Text, View } from 'react-native';

import { DESKTOP_COPY } from '../copy';

export interface MediaPlayerProps {
  url: string;
  video: boolean;
  label: string;
}

function isLinux(): boolean {
  const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  return agent.includes('Linux') && !agent.includes('Android');
}

export function MediaPlayer({ url, video, label }: MediaPlayerProps) {
  return (
    <View style={[styles.box, { maxWidth: video ? 960 : 520 }]}>
      {video ? (
        <video
          src={url}
          controls
          autoPlay
          controlsList="nodownload"
          aria-label={label}
          style={{ width: '100%', maxHeight: '70vh', borderRadius: 10, background: '#000' }}
        />
      ) : (
        <audio src={url} controls autoPlay controlsList="nodownload" aria-label={label} style={{ width: '100%' }} />
      )}
      {isLinux() ? <Text style={styles.hint}>{DESKTOP_COPY.viewer.linuxMedia}</Text> : null}
    </View>
  );
}

const styles = StyleSheet.create({
  box: { width: '100%' },
  hint: { marginTop: 10, fontSize: 12, lineHeight: 16, color: 'rgba(255,255,255,0.7)', textAlign: 'center' },
});
