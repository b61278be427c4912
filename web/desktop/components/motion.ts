import { useCallback, useEffect, useRef, useState } from 'react';
import { Animated } from 'react-native';

import { mediaMatches, subscribeMedia } from '../theme/mediaQuery';

const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

// False until mounted; then follows the user's setting.
export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(false);
  useEffect(() => {
    setReduced(mediaMatches(REDUCED_MOTION_QUERY) ?? false);
    return subscribeMedia(REDUCED_MOTION_QUERY, setReduced);
  }, []);
  return reduced;
}

export interface PressScale {
  scale: Animated.Value;
  onPressIn: () => void;
  onPressOut: () => void;
}

export function usePressScale(pressedScale = 0.97): PressScale {
  const reduced = useReducedMotion();
  const scale = useRef(new Animated.Value(1)).current;

  useEffect(() => {
    if (reduced) scale.setValue(1);
  }, [reduced, scale]);

  const springTo = useCallback(
    (toValue: number) => {
      if (reduced) {
        scale.setValue(1);
        return;
      }
      Animated.spring(scale, { toValue, speed: 40, bounciness: 0, useNativeDriver: false }).start();
    },
    [reduced, scale],
  );

  return {
    scale,
    onPressIn: useCallback(() => springTo(pressedScale), [springTo, pressedScale]),
    onPressOut: useCallback(() => springTo(1), [springTo]),
  };
}
