// Where the simulated phone may connect: loopback, or an address of this machine's own interfaces
// while it runs in a network namespace of its own (one a test made), so nothing it sends can leave
// the machine or reach its real network.
import { readdirSync, readlinkSync, statSync } from 'node:fs';
import { networkInterfaces } from 'node:os';

// A namespace made with `ip netns add` is one of /run/netns; the machine's own is not.
function inNamedNamespace(): boolean {
  try {
    const own = statSync('/proc/self/ns/net');
    return readdirSync('/run/netns').some((name) => {
      const named = statSync(`/run/netns/${name}`);
      return named.ino === own.ino && named.dev === own.dev;
    });
  } catch {
    return false;
  }
}

function inOwnNamespace(): boolean {
  try {
    return readlinkSync('/proc/self/ns/net') !== readlinkSync('/proc/1/ns/net');
  } catch {
    // Where the first process's namespace cannot be looked at (a container), a named one counts;
    // otherwise nothing but loopback.
    return inNamedNamespace();
  }
}

function ownAddresses(): Set<string> {
  const found = new Set<string>();
  for (const entries of Object.values(networkInterfaces())) {
    for (const entry of entries ?? []) if (entry.family === 'IPv4') found.add(entry.address);
  }
  return found;
}

export function mayDial(address: string): boolean {
  if (/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(address)) return true;
  return inOwnNamespace() && ownAddresses().has(address);
}
