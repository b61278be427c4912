// The money rules of subscriptions: amounts as the phone stores them (text, maybe with thousands
// commas), what they cost a year, and how a sum is written.

export const FREQUENCIES = ['Weekly', 'Monthly', 'Every 3 months', 'Yearly'] as const;
export type Frequency = (typeof FREQUENCIES)[number];

const PER_YEAR: Record<Frequency, number> = { Weekly: 52, Monthly: 12, 'Every 3 months': 4, Yearly: 1 };

// Only plain decimals: Number() alone would also read "0x1F", "1e3" or "Infinity" as amounts.
const DECIMAL = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)$/;

const toCents = (value: number) => Math.round(value * 100) / 100;

/** The amount as a number; 0 for an absent, unreadable, zero or negative amount. */
export function parseAmount(amount: unknown): number {
  if (typeof amount === 'number') return Number.isFinite(amount) && amount > 0 ? amount : 0;
  if (typeof amount !== 'string') return 0;
  const text = amount.replace(/,/g, '').trim();
  if (!DECIMAL.test(text)) return 0;
  const value = Number(text);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

/** The cost over a year, to the nearest cent; 0 when the frequency is not one of FREQUENCIES. */
export function annualCost(amount: unknown, frequency: unknown): number {
  const multiplier = typeof frequency === 'string' ? PER_YEAR[frequency as Frequency] : undefined;
  if (multiplier === undefined) return 0;
  return toCents(parseAmount(amount) * multiplier);
}

/** Two decimals, thousands grouped with commas, no currency sign: 1234.5 gives "1,234.50". */
export function formatMoney(value: number): string {
  const [whole = '0', cents = '00'] = toCents(value).toFixed(2).split('.');
  return `${whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',')}.${cents}`;
}
