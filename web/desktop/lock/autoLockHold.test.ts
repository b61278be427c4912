import { holdDesktopAutoLock, isDesktopAutoLockHeld } from './autoLockHold';

describe('holdDesktopAutoLock', () => {
  it('holds until every hold is released, and a release counts once', () => {
    expect(isDesktopAutoLockHeld()).toBe(false);
    const first = holdDesktopAutoLock();
    const second = holdDesktopAutoLock();
    first();
    first();
    expect(isDesktopAutoLockHeld()).toBe(true);
    second();
    expect(isDesktopAutoLockHeld()).toBe(false);
  });
});
