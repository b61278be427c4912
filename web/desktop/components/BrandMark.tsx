import { View } from 'react-native';

import { SYSTEM_FONT_STACK } from '../theme/systemFont';

export interface BrandMarkProps {
  size: number;
  color?: string;
  fillOpacity?: number;
}

// The shield on a 100 by 100 grid: a point at the top, shoulders at 24 down, straight sides to 55,
// then two curves meeting at the bottom point.
const SHIELD = 'M50 8 L85 24 L85 55 C85 74 70 87 50 94 C30 87 15 74 15 55 L15 24 Z';

// Drawn as the web view's own SVG elements: the mark is on the first screen, and a drawing library
// would weigh more than the rest of that screen's script.
export function BrandMark({ size, color = '#D4A35A', fillOpacity = 0.15 }: BrandMarkProps) {
  // A thin line would vanish at small sizes.
  const strokeWidth = size >= 64 ? 2.5 : 3.5;
  return (
    <View aria-hidden style={{ width: size, height: size }}>
      <svg width={size} height={size} viewBox="0 0 100 100">
        <path
          d={SHIELD}
          fill={color}
          fillOpacity={fillOpacity}
          stroke={color}
          strokeWidth={strokeWidth}
          strokeLinejoin="round"
        />
        <text x={50} y={62} textAnchor="middle" fontSize={38} fontWeight="300" fontFamily={SYSTEM_FONT_STACK} fill={color}>
          B
        </text>
      </svg>
    </View>
  );
}
