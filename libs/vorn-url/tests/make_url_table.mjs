// Writes url_table.json: inputs (with and without a base) and what Node's
// built-in URL makes of them, one row per line. Run with node 20:
//   node libs/vorn-url/tests/make_url_table.mjs > libs/vorn-url/tests/url_table.json
// A row's "href" is null when the input does not parse. Rows with
// "refused" are hosts with non-ASCII characters, which our parser refuses
// on purpose (no IDNA tables); the table records what Node makes of them.

const R = 'http://a/b/c/d;p?q';  // the reference base of relative resolution

// [input, base?]
const cases = [
  // Schemes
  ['HTTP://EXAMPLE.com/'], ['hTtPs://x.y/'], ['a+b-c.d:x'], ['1http://x/'], ['+x:y'], ['x'], [''],
  ['http:'], ['https:'], ['http:/'], ['http://'], ['foo:'], ['foo://'], ['foo:/'], ['javascript:alert(1)'],
  ['data:text/plain,hi there'], ['about:blank'], ['blob:https://a.example/0a1b'], ['ws://h/p'], ['wss://h:443/'],
  ['ftp://h:21/f'], ['ftp://u:p@h/'], ['sc:\\../'], ['git+ssh://git@host/repo.git'],
  // Deep links and loopback callbacks
  ['vorn://auth/callback?code=abc&state=x#frag'], ['vorn:open?item=42'], ['vorn://Open/Item'], ['vorn:'],
  ['vorn:///x'], ['VORN://HOST/'], ['http://127.0.0.1:4321/cb?code=1&state=%2F'],
  ['http://localhost:4321/cb#access_token=x&token_type=bearer'], ['http://127.0.0.1:0/'],
  ['https://accounts.example/o/oauth2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2F&scope=a b'],
  // Whitespace and controls
  ['  http://a/b  '], ['\u0000\u001fhttp://a/\u0000'], ['ht\ttp://a/b'], ['http://a\n.b/c\r'], ['http://a/b c'],
  ['http://a/b?c d'], ['http://a/b#c d'], ['http://a/\u007f'], ['http://a/\u0001?\u0001#\u0001'],
  // Userinfo
  ['http://u:p@h/'], ['http://u@h/'], ['http://:p@h/'], ['http://@h/'], ['http://u:@h/'], ['http://a@b@c/'],
  ['http://u:p:q@h/'], ['http://%40@h/'], ['http://a b:c d@h/'], ['http://user@/'], ['http://@/'],
  ['http://u;=[]^|@h/'], ['http://ü:ö@h/'], ['http://u:p@h:8080/'], ['foo://u:p@h/'], ['http://u\\@h/'],
  ['http:/u@h/'], ['http:u@h/'], ['http://u#@h/'],
  // Domains
  ['http://ExAmPlE.CoM/'], ['http://%41.com/'], ['http://ex%2ecom/'], ['http://a<b/'], ['http://a^b/'],
  ['http://a%20b/'], ['http://a%/'], ['http://a%25/'], ['http://a%zz/'], ['http://a.b./'], ['http://a..b/'],
  ['http://./'], ['http://../'], ['http://a|b/'], ['http://a*b/'], ['http://a_b/'], ['http://a!$&\'()+,;=b/'],
  ['http://a{b}/'], ['http://a`b/'], ['http://a"b/'], ['http://%00/'], ['http://a\u0000b/'], ['http://%ff/'],
  ['http://a%7F/'], ['http://xn--ls8h/'], ['http://xn--/'], ['http://xn--a/'],
  ['http://XN--LS8H/'], ['http://xn--abc/'], ['http://xn--tda/'], ['http://xn--Tda.b/'], ['http://xn--ab-xyz/'], ['http://xn--0ca/'], ['http://xn--zz/'], ['http://a.xn--ls8h.b/'], ['https://h%3A80/'], ['http://h\\p'], ['http:\\\\h\\p'],
  ['http:h/p'], ['http:///h/p'], ['http://[/'], ['http://]/'],
  // Opaque hosts of other schemes
  ['foo://ExAmPlE/'], ['foo://a b/'], ['foo://a<b/'], ['foo://a%20b/'], ['foo://%41/'], ['foo://ü/'],
  ['foo://a^b/'], ['foo://a|b/'], ['foo://a\u0001b/'], ['foo://a{b}/'], ['foo://1.2/'], ['foo://[::1]/'],
  ['foo://[1::2::3]/'], ['foo://a:b/'], ['foo://h:80/'], ['foo://h\\p'], ['foo://a\'b/'],
  // IPv4
  ['http://127.0.0.1/'], ['http://127.1/'], ['http://127.0.1/'], ['http://0x7f000001/'], ['http://017700000001/'],
  ['http://0x7F.1/'], ['http://0X7f.0.0.1/'], ['http://1.2.3.4./'], ['http://1.2.3.4.5/'], ['http://256.0.0.1/'],
  ['http://1.2.3.256/'], ['http://1.2.65535/'], ['http://1.2.65536/'], ['http://1.16777215/'], ['http://1.16777216/'],
  ['http://4294967295/'], ['http://4294967296/'], ['http://0x100000000/'], ['http://1.2.3.09/'], ['http://09.1/'],
  ['http://010.1/'], ['http://0x/'], ['http://0x.0x/'], ['http://1.0x/'], ['http://foo.0x/'], ['http://foo.1.2.3/'],
  ['http://foo.09/'], ['http://a.b.c.0x1g/'], ['http://1.2.3.4.5./'], ['http://1..2/'], ['http://.1/'],
  ['http://0/'], ['http://00/'], ['http://0x0.0/'], ['http://99999999999999999999/'], ['http://1.2.3.4:80/'],
  ['http://%31%32%37.0.0.1/'], ['http://127.0.0.1%2e/'], ['http://1.2.3.-4/'], ['http://1.2.3.4x/'],
  ['http://1.2.3.0x4/'], ['file://127.1/x'], ['http://0.0.0.0.'],
  // IPv6
  ['http://[::]/'], ['http://[::1]/'], ['http://[1:2:3:4:5:6:7:8]/'], ['http://[1:0:0:2::3:0]/'],
  ['http://[0:0:1::]/'], ['http://[::ffff:1.2.3.4]/'], ['http://[::FFFF:192.168.0.1]/'], ['http://[1::2::3]/'],
  ['http://[1:2:3:4:5:6:7:8:9]/'], ['http://[::1.2.3.4.5]/'], ['http://[::1.2.3]/'], ['http://[:1]/'],
  ['http://[1:]/'], ['http://[FFFF::]/'], ['http://[0001:0002::]/'], ['http://[::01.2.3.4]/'], ['http://[g::]/'],
  ['http://[::1'], ['http://[::1]x/'], ['http://[1:2:3:4:5:6:1.2.3.4]/'], ['http://[1:2:3:4:5:6:7:1.2.3.4]/'],
  ['http://[1:0:0:0:1:0:0:0]/'], ['http://[0:0:0:0:0:0:0:0]/'], ['http://[1:0:1:0:1:0:1:0]/'],
  ['http://[12345::]/'], ['http://[::1.2.3.256]/'], ['http://[::1.2.3.04]/'], ['http://[::1.2..3]/'],
  ['http://[::1]:8080/p'], ['http://[::1]:80/'], ['http://[%3A%3A1]/'], ['http://[::1%25eth0]/'],
  ['http://[1::]/'], ['http://[::ffff:0:0]/'], ['http://[a:b]/'], ['http://[::1]]/'], ['http://[[::1]/'],
  // Ports
  ['http://h:80/'], ['https://h:443/'], ['https://h:80/'], ['http://h:0/'], ['http://h:65535/'],
  ['http://h:65536/'], ['http://h:00080/'], ['http://h:0000000000000000000081/'], ['http://h:8a/'],
  ['http://h:-1/'], ['ws://h:80/'], ['wss://h:443/'], ['ftp://h:21/'], ['foo://h:80/'], ['http://h:/'],
  ['http://h:'], ['file://h:80/'], ['http://h:1:2/'], ['http://h:99999999999999999/'], ['http://:80/'],
  ['http://h:80?q'], ['http://h:80#f'], ['http://h:80\\p'], ['foo://h:80\\p'], ['foo://:1/'],
  // Paths
  ['http://a/./b'], ['http://a/../b'], ['http://a/../../x'], ['http://a/b/..'], ['http://a/b/.'],
  ['http://a/b/%2e/c'], ['http://a/b/%2E%2e/c'], ['http://a/b/.%2e'], ['http://a/b/%2e.'], ['http://a/b/..%2f/c'],
  ['http://a/b/.../c'], ['http://a\\b\\..\\c'], ['http://a/b c"d<e>f'], ['http://a/{}|^`'], ['http://a/ü'],
  ['http://a/%zz%2'], ['http://a//'], ['http://a/b//c'], ['http://a/b;c=d'], ['http://a/b?c/../d'],
  ['http://a/b#c/../d'], ['http://a/\'x\''], ['http://a/%2E'], ['http://a/b/..?q'], ['http://a/b/.#f'],
  ['foo://h/a/../b'], ['foo://h/a\\..\\b'], ['foo:/a/../b'], ['foo:/..//x'], ['foo:/.//x'], ['foo://h/./'],
  ['foo:///a'], ['foo://h'], ['foo://h?q'], ['foo://h#f'], ['foo:/%2e%2E/x'], ['foo:/..'], ['foo://h/a/../..'], ['foo://h/a b'],
  ['http://a/\u0000/\u001f'], ['http://a/\u{1F600}'],
  // Queries
  ['http://a/?a b'], ['http://a/?\'x\''], ['foo://a/?\'x\''], ['foo:x?\'y\''], ['http://a/?#'], ['http://a/??'],
  ['http://a/?é'], ['http://a/?%'], ['http://a/?<>"`{}|^'], ['http://a/?a=1&b=2;c'], ['http://a/?\\/'],
  ['http://a/?q#'], ['http://a/?'], ['foo://a/?a b'],
  // Fragments
  ['http://a/#a b'], ['http://a/#`'], ['http://a/#<>"'], ['http://a/#é'], ['http://a/#a#b'], ['http://a/#?x'],
  ['http://a/#'], ['http://a/#{}|^'], ['foo:x#a b'], ['http://a/#%'],
  // Opaque paths
  ['mailto:a b'], ['mailto:user@example.com?subject=hi there'], ['sc:a\u0001b'], ['sc: x '], ['sc:x#y'],
  ['sc:x?y z'], ['sc:é'], ['sc:%zz'], ['sc:<>"`'], ['sc:\\x'], ['sc:../x'], ['urn:isbn:0451450523'],
  ['tel:+1-555-0100'], ['sc:x\u007f'],
  // File URLs
  ['file:///tmp/x'], ['file://localhost/tmp'], ['file://LOCALHOST/x'], ['file://host/share'],
  ['file://HOST/share'], ['file:c:/x'], ['file:///C|/x'], ['file://C:/x'], ['file://C|/x'], ['file:/C|/x'],
  ['file:..'], ['file:///..'], ['file:///C:/..'], ['file://h/C:/..'], ['file:\\\\h\\x'], ['file:?q'],
  ['file:#f'], ['file:'], ['file://'], ['file:///'], ['file://h'], ['file:x'], ['file:/x'], ['file:////x'],
  ['file:///C:/a/../../b'], ['file:///c:/x/..'], ['file:///C%3A/x'], ['file:///C:'], ['file:///C:x'],
  ['file://1.2.3.4/x'], ['file://[::1]/x'], ['file://h%20/x'], ['file://u@h/x'], ['File:///X'], ['file:///a b'],
  ['file://localhost'], ['file://xn--ls8h/'],
  // File URLs against file bases
  ['x', 'file:///C:/a/b'], ['/x', 'file:///C:/a/b'], ['//h/x', 'file:///C:/a/b'], ['C|/x', 'file:///D:/a/b'],
  ['?q', 'file:///C:/a/b?z'], ['#f', 'file:///C:/a/b?z'], ['..', 'file:///C:/a/b'], ['../..', 'file:///C:/a/b'],
  ['/C:/x', 'file:///D:/a/b'], ['', 'file:///C:/a/b?z#y'], ['file:x', 'file:///a/b'], ['file:', 'file:///a/b?q'],
  ['file:/x', 'file:///C:/a'], ['\\x', 'file://h/a/b'], ['x', 'file://h/a/b'], ['../x', 'file://h/a/b'],
  ['file:?z', 'file://h/a/b?q'], ['//', 'file://h/a'], ['///x', 'file://h/a'], ['C:', 'file:///D:/a'],
  ['x', 'file:///'], ['..\\..\\x', 'file:///C:/a/b/c'],
  // Relative references against the reference base
  ['g:h', R], ['g', R], ['./g', R], ['g/', R], ['/g', R], ['//g', R], ['?y', R], ['g?y', R], ['#s', R],
  ['g#s', R], ['g?y#s', R], [';x', R], ['g;x', R], ['g;x?y#s', R], ['', R], ['.', R], ['./', R], ['..', R],
  ['../', R], ['../g', R], ['../..', R], ['../../', R], ['../../g', R], ['../../../g', R], ['../../../../g', R],
  ['/./g', R], ['/../g', R], ['g.', R], ['.g', R], ['g..', R], ['..g', R], ['./../g', R], ['./g/.', R],
  ['g/./h', R], ['g/../h', R], ['g;x=1/./y', R], ['g;x=1/../y', R], ['g?y/./x', R], ['g?y/../x', R],
  ['g#s/./x', R], ['g#s/../x', R], ['http:g', R], ['http:/g', R], ['http://g', R], ['HTTP:g', R],
  ['https:g', R], ['\\\\x\\y', R], ['\\x', R], ['//x:1/y', R], ['//@x', R], ['///x', R], ['?', R], ['#', R],
  ['a b', R], ['%2e%2E/g', R], [' ../g ', R], ['\t/g', R], ['//[::1]/x', R], ['//u:p@x', R], ['ftp:g', R],
  ['g', 'http://a'], ['..', 'http://a'], ['?x', 'http://a'], ['x', 'http://a/b/'], ['../x', 'http://a/b/'],
  // Non-special and opaque bases
  ['g', 'foo://a/b/c'], ['../g', 'foo://a/b/c'], ['//x/y', 'foo://a/b/c'], ['\\x', 'foo://a/b/c'], ['?q', 'foo://a/b'],
  ['foo:g', 'foo://a/b/c'], ['/g', 'foo:/b/c'], ['g', 'foo:/b/c'], ['//g', 'foo:/b/c'], ['#f', 'mailto:x?y'],
  ['y', 'mailto:x'], ['a#b', 'mailto:x'], ['?y', 'mailto:x'], ['', 'mailto:x#z'], ['#', 'sc:x'], ['http://h/', 'mailto:x'],
  ['g', 'vorn://host/a/b'], ['//other/x', 'vorn://host/a'], ['..', 'vorn:/a/b'], ['g', 'foo://h'], ['g', 'foo://h/'],
  ['../../..', 'foo:/a/b'], ['x', 'sc:/.//p'], ['/.//x', 'sc://h/'],
  // Non-ASCII hosts (refused by us)
  ['http://ü.de/', null, 'refused'], ['http://EXAMPLE.ＣＯＭ/', null, 'refused'], ['http://％４１.com/'],
  ['http://a\u00ADb/', null, 'refused'], ['http://日本.jp/', null, 'refused'], ['https://%C3%BC.de/', null, 'refused'], ['http://%c3%bc/', null, 'refused'],
];

// Where Node 20 departs from the URL rules, the row holds what the rules
// give (and Node's answer as "node_href"). A ".." as the last segment of a
// non-special path leaves one empty segment ("foo:/"); Node drops it. A
// relative reference against a base with an opaque path fails unless it
// starts with "#"; Node makes up a path when a "#" comes later.
const byTheRules = {
  'a#b|mailto:x': {href: null},
  '../../..|foo:/a/b': {href: 'foo:/', pathname: '/'},
  'foo:/..|': {href: 'foo:/', pathname: '/'},
  'foo://h/a/../..|': {href: 'foo://h/', pathname: '/'},
};

const components = (url) => ({
  href: url.href, protocol: url.protocol, username: url.username, password: url.password,
  hostname: url.hostname, port: url.port, pathname: url.pathname, search: url.search, hash: url.hash,
});

const rows = [];
for (const [input, base, note] of cases) {
  const row = {input, base: base ?? null};
  let url = null;
  try {
    url = base === undefined || base === null ? new URL(input) : new URL(input, base);
  } catch {
    url = null;
  }
  const rule = byTheRules[`${input}|${base ?? ''}`];
  if (note === 'refused') {
    if (url === null) throw new Error(`expected Node to take ${input}`);
    Object.assign(row, {href: null, refused: true, node_href: url.href});
  } else if (url === null) {
    row.href = null;
  } else if (rule && rule.href === null) {
    Object.assign(row, {href: null, node_href: url.href});
  } else if (rule) {
    Object.assign(row, components(url), rule, {node_href: url.href});
  } else {
    Object.assign(row, components(url));
  }
  rows.push(JSON.stringify(row));
}
process.stdout.write('[\n' + rows.join(',\n') + '\n]\n');
