import { registrableDomain, type DomainInfo } from './registrableDomain';

const label = (ch: string, length: number) => ch.repeat(length);
// 253 characters: three labels of 63 and one of 61, joined by three dots.
const host253 = [label('a', 63), label('b', 63), label('c', 63), label('d', 61)].join('.');

describe('registrableDomain', () => {
  it.each<[string, unknown, DomainInfo]>([
    // ICANN rules
    ['a name under a second-level suffix', 'shop.example.co.uk', { host: 'shop.example.co.uk', etld1: 'example.co.uk' }],
    ['a name under a top-level suffix', 'www.example.com', { host: 'www.example.com', etld1: 'example.com' }],
    ['a host that is itself a public suffix', 'co.uk', { host: 'co.uk' }],
    ['a top-level suffix alone', 'com', { host: 'com' }],
    ['an unlisted top-level label counts as a suffix', 'intra.example.zzzunlisted', { host: 'intra.example.zzzunlisted', etld1: 'example.zzzunlisted' }],
    // private rules
    ['a name under a private suffix', 'a.b.foo.github.io', { host: 'a.b.foo.github.io', etld1: 'foo.github.io' }],
    ['a private suffix alone', 'github.io', { host: 'github.io' }],
    // wildcard rules
    ['a name under a wildcard', 'a.b.ck', { host: 'a.b.ck', etld1: 'a.b.ck' }],
    ['a deeper name under a wildcard', 'x.a.b.ck', { host: 'x.a.b.ck', etld1: 'a.b.ck' }],
    ['a label matched by the wildcard alone', 'b.ck', { host: 'b.ck' }],
    ['a wildcard parent that is no rule itself', 'ck', { host: 'ck' }],
    ['a wildcard below a second-level parent', 'x.y.kawasaki.jp', { host: 'x.y.kawasaki.jp', etld1: 'x.y.kawasaki.jp' }],
    // exception rules
    ['an exception beats the wildcard', 'www.ck', { host: 'www.ck', etld1: 'www.ck' }],
    ['a name under an exception', 'a.www.ck', { host: 'a.www.ck', etld1: 'www.ck' }],
    ['an exception below a second-level parent', 'a.city.kawasaki.jp', { host: 'a.city.kawasaki.jp', etld1: 'city.kawasaki.jp' }],
    // addresses rather than bare hosts
    ['a full address', 'https://user:pw@Shop.Example.co.uk:8443/a?b#c', { host: 'shop.example.co.uk', etld1: 'example.co.uk' }],
    ['a bare address with a path', 'shop.example.co.uk/login', { host: 'shop.example.co.uk', etld1: 'example.co.uk' }],
    ['a host and port followed by a query', 'example.com:8080?x', { host: 'example.com', etld1: 'example.com' }],
    ['a single label with a port', 'localhost:3000', { host: 'localhost' }],
    ['surrounding spaces', '  example.com  ', { host: 'example.com', etld1: 'example.com' }],
    ['one trailing dot', 'example.com.', { host: 'example.com', etld1: 'example.com' }],
    // internationalised names, shown in punycode
    ['a name with a non-ASCII letter', 'bücher.de', { host: 'xn--bcher-kva.de', etld1: 'xn--bcher-kva.de' }],
    ['an upper-case non-ASCII letter', 'ÉXAMPLE.com', { host: 'xn--xample-9ua.com', etld1: 'xn--xample-9ua.com' }],
    ['a non-ASCII public suffix', 'www.公司.cn', { host: 'www.xn--55qx5d.cn', etld1: 'www.xn--55qx5d.cn' }],
    ['a hand-written punycode label that round-trips', 'https://xn--bcher-kva.de/', { host: 'xn--bcher-kva.de', etld1: 'xn--bcher-kva.de' }],
    ['a Cyrillic look-alike shows as punycode', 'p\u0430ypal.com', { host: 'xn--pypal-4ve.com', etld1: 'xn--pypal-4ve.com' }],
    ['fullwidth letters read as their ASCII forms', '\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com', { host: 'example.com', etld1: 'example.com' }],
    ['an ideographic full stop', 'example\u3002com', { host: 'example.com', etld1: 'example.com' }],
    ['a fullwidth full stop', 'shop\uff0eexample\uff0eco\uff0euk', { host: 'shop.example.co.uk', etld1: 'example.co.uk' }],
    ['a halfwidth ideographic full stop', 'example\uff61com', { host: 'example.com', etld1: 'example.com' }],
    // IP addresses
    ['an IPv4 address', '192.168.1.10', { host: '192.168.1.10' }],
    ['an IPv4 address with a port', 'http://10.0.0.1:8080/', { host: '10.0.0.1' }],
    ['a hexadecimal last label', '0x7f.1.0x', { host: '0x7f.1.0x' }],
    ['an IPv6 address', '[::1]', { host: '[::1]' }],
    ['an IPv6 address in an address', 'https://[FE80::1]:8443/x', { host: '[fe80::1]' }],
    // lengths
    ['a label of 63 characters', `${label('a', 63)}.com`, { host: `${label('a', 63)}.com`, etld1: `${label('a', 63)}.com` }],
    ['a host of 253 characters', host253, { host: host253, etld1: `${label('c', 63)}.${label('d', 61)}` }],
  ])('%s', (_what, input, expected) => {
    expect(registrableDomain(input)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ['not text', 42],
    ['nothing', undefined],
    ['an empty text', '   '],
    ['white space inside', 'exa mple.com'],
    ['a tab inside', 'example.com\t/x'],
    ['a backslash read as a slash by browsers', 'https://evil.example\\@bank.example'],
    ['a backslash in a bare host', 'bank.example\\evil.example'],
    ['a C0 control character', 'example.com\u0000'],
    ['DEL', 'exam\u007fple.com'],
    ['a C1 control character', 'exam\u0081ple.com'],
    ['a zero-width space', 'pay\u200bpal.com'],
    ['a soft hyphen', 'pay\u00adpal.com'],
    ['a byte order mark inside', 'exam\ufeffple.com'],
    ['a variation selector', 'example\ufe0f.com'],
    ['a mailto address', 'mailto:someone@example.com'],
    ['an ftp address', 'ftp://example.com/file'],
    ['a script address', 'javascript:alert(1)'],
    ['a word and a colon', 'intranet:x'],
    ['only a scheme', 'https://'],
    ['an empty label', 'a..example.com'],
    ['two trailing dots', 'example.com..'],
    ['a label of 64 characters', `${label('a', 64)}.com`],
    ['a host of 254 characters', `${host253}d`],
    ['a label with a percent sign', 'ex%61mple.com'],
    ['a fullwidth solidus, read as "/"', 'bank.example\uff0fevil.com'],
    ['punycode that decodes to ASCII only', 'xn--abc-.com'],
    ['punycode that decodes to control characters', 'xn--abc.com'],
    ['punycode that decodes to upper case', 'xn--bcher-2pa.de'],
    ['punycode that does not decode', 'xn---.com'],
    ['an IPv6 address without its closing bracket', '[::1'],
    ['a bracketed name', '[example.com]'],
    ['an IPv6 zone', '[fe80::1%25eth0]'],
  ])('gives the empty result for %s', (_what, input) => {
    expect(registrableDomain(input)).toEqual({ host: '' });
  });
});
