// Where the simulated phone may connect: loopback, or an address of its own network's interfaces
// while it runs in a network namespace a test made (`ip netns add`) that has no way out (no default
// route), so nothing it sends can leave the machine or reach the machine's real network.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';

const NAMED_NAMESPACES = '/run/netns';

// A namespace made by `ip netns add` is bound to a file under /run/netns; the initial one never is.
function inNamedNamespace(): boolean {
  try {
    const own = statSync('/proc/self/ns/net');
    return readdirSync(NAMED_NAMESPACES).some((name) => {
      try {
        const bound = statSync(join(NAMED_NAMESPACES, name));
        return bound.ino === own.ino && bound.dev === own.dev;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

// A default route (IPv4 or IPv6) is a way off the machine.
function hasDefaultRoute(): boolean {
  const read = (file: string) => {
    try {
      return readFileSync(file, 'utf8');
    } catch {
      return '';
    }
  };
  const v4 = read('/proc/net/route')
    .split('\n')
    .slice(1)
    .some((line) => line.split('\t')[1] === '00000000');
  const v6 = read('/proc/net/ipv6_route')
    .split('\n')
    .some((line) => {
      const [destination, prefix, , , , , , , , device] = line.trim().split(/\s+/);
      return destination === '0'.repeat(32) && prefix === '00' && device !== 'lo';
    });
  return v4 || v6;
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
  return ownAddresses().has(address) && inNamedNamespace() && !hasDefaultRoute();
}
