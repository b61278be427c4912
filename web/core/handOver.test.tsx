import { act, cleanup, render } from '@testing-library/react';

import { beginHandOver, endHandOver, startBoot, useCarriedState, useCarrier } from './handOver';

let seen: { value: string; joined: boolean }[] = [];
let setters: ((value: string) => void)[] = [];

function Field() {
  const carrier = useCarrier('field');
  const [value, setValue] = useCarriedState(carrier, 'value', 'start');
  seen.push({ value, joined: carrier.joined });
  setters.push(setValue);
  return null;
}

const last = () => seen.at(-1)!;

beforeEach(() => {
  seen = [];
  setters = [];
});

afterEach(() => {
  cleanup();
  endHandOver();
});

describe('carried state', () => {
  it.each([
    ['outside a hand-over', () => endHandOver()],
    ['after a component really went away during the first tree', () => startBoot()],
  ])('starts afresh %s', (_, phase) => {
    phase();
    const first = render(<Field />);
    act(() => setters.at(-1)!('typed'));
    first.unmount();
    render(<Field />);
    expect(last()).toEqual({ value: 'start', joined: false });
  });

  it('keeps two instances apart outside a hand-over', () => {
    render(<Field />);
    render(<Field />);
    act(() => setters[1]!('typed'));
    act(() => setters[0]!('other'));
    expect(last().value).toBe('other');
    seen = [];
    act(() => setters[1]!('typed again'));
    expect(seen.map((s) => s.value)).toEqual(['typed again']);
  });

  it('gives the newcomer of a hand-over the state, and keeps it once the first goes', () => {
    startBoot();
    const first = render(<Field />);
    act(() => setters[0]!('typed'));
    beginHandOver();
    render(<Field />);
    expect(last()).toEqual({ value: 'typed', joined: true });
    first.unmount();
    endHandOver();
    act(() => setters.at(-1)!('more'));
    expect(last().value).toBe('more');
  });
});
