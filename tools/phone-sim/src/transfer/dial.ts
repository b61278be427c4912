// Where the simulated phone may connect: loopback, or an address of this machine's own interfaces
// while it runs in a network namespace of its own (one a test made), so nothing it sends can leave
// the machine or reach its real network.
import { readlinkSync } from 'node:fs';
import { networkInterfaces } from 'node:os';

function inOwnNamespace(): boolean {
  try {
    return readlinkSync('/proc/self/ns/net') !== readlinkSync('/proc/1/ns/net');
  } catch {
    // Without a look at the first process's namespace (not root), nothing but loopback.
    return false;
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
