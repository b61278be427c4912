import { holdCount } from '../../core/holdCount';
import { holdWhilePressed, PRESS_HOLD_LIMIT_MS } from './pressHold';

let holds: ReturnType<typeof holdCount>;
let stop: () => void;
let button: HTMLElement;
let field: HTMLInputElement;

beforeEach(() => {
  jest.useFakeTimers();
  holds = holdCount();
  stop = holdWhilePressed(window, holds.take);
  button = document.body.appendChild(document.createElement('div'));
  button.setAttribute('role', 'button');
  field = document.body.appendChild(document.createElement('input'));
});

afterEach(() => {
  stop();
  document.body.replaceChildren();
  jest.useRealTimers();
});

const pointer = (type: string, pointerId = 1) => button.dispatchEvent(Object.assign(new Event(type, { bubbles: true }), { pointerId }));
const key = (type: string, name: string) => button.dispatchEvent(new KeyboardEvent(type, { key: name, bubbles: true }));

describe('a press holds the hand-over until it ends', () => {
  it.each([
    ['a button let go', () => pointer('pointerdown'), () => pointer('pointerup')],
    ['a pointer cancelled', () => pointer('pointerdown'), () => pointer('pointercancel')],
    ['Enter let go', () => key('keydown', 'Enter'), () => key('keyup', 'Enter')],
    ['Space let go, after it repeated', () => [1, 2, 3].forEach(() => key('keydown', ' ')), () => key('keyup', ' ')],
  ])('%s', (_, press, release) => {
    press();
    // A field losing the focus to the press changes nothing.
    field.dispatchEvent(new FocusEvent('blur'));
    expect(holds.held()).toBe(true);
    release();
    expect(holds.held()).toBe(false);
  });

  it('waits for every button that is down', () => {
    pointer('pointerdown', 1);
    pointer('pointerdown', 2);
    pointer('pointerup', 1);
    expect(holds.held()).toBe(true);
    pointer('pointerup', 2);
    expect(holds.held()).toBe(false);
  });

  it('is not held by keys that press nothing', () => {
    key('keydown', 'a');
    key('keydown', 'Tab');
    expect(holds.held()).toBe(false);
  });

  it.each([
    ['the window loses the focus', () => window.dispatchEvent(new FocusEvent('blur'))],
    ['the limit passes', () => jest.advanceTimersByTime(PRESS_HOLD_LIMIT_MS)],
    ['the watch stops', () => stop()],
  ])('lets go when %s, and a late release takes nothing back', (_, letGo) => {
    pointer('pointerdown');
    key('keydown', 'Enter');
    letGo();
    expect(holds.held()).toBe(false);
    pointer('pointerup');
    key('keyup', 'Enter');
    // The count stays whole: one more hold is still felt.
    const other = holds.take();
    expect(holds.held()).toBe(true);
    other();
  });

  it('hears nothing once stopped', () => {
    stop();
    pointer('pointerdown');
    expect(holds.held()).toBe(false);
  });
});
