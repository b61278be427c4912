import { useCallback, useEffect, useMemo, useState } from 'react';
import type { ViewStyle } from 'react-native';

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
  /** The pressed control's size, eased by the web view's own transition. */
  style: ViewStyle;
  onPressIn: () => void;
  onPressOut: () => void;
}

// A press eases down quickly and without bounce, as a stiff spring would.
const PRESS_EASING = { transitionProperty: 'transform', transitionDuration: '120ms', transitionTimingFunction: 'cubic-bezier(0.2, 0, 0, 1)' };

export function usePressScale(pressedScale = 0.97): PressScale {
  const reduced = useReducedMotion();
  const [pressed, setPressed] = useState(false);
  const scale = pressed && !reduced ? pressedScale : 1;
  // The transition properties are the web view's own; React Native's style type lacks them.
  const style = useMemo(() => ({ transform: [{ scale }], ...PRESS_EASING }) as ViewStyle, [scale]);
  return {
    style,
    onPressIn: useCallback(() => setPressed(true), []),
    onPressOut: useCallback(() => setPressed(false), []),
  };
}
