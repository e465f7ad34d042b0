// Makes table.json, the oracle of redact_url_test: addresses built from a grid of parts (user
// information with ":", "@", "%40" and empty parts; IPv4, IPv6 and IDN hosts; ports; paths;
// queries; fragments; tabs and line breaks inside), each with what Node's WHATWG URL makes of
// it once user name, password, query and fragment are gone (null when it refuses the address).
// Every secret part carries the marker "SECRET". Run: node make_table.mjs > table.json
const schemes = ["https", "HTTP", "wss", "ftp", "kestrum", "web+x"];
const slashes = ["//", "//", "//", "", "///", "\\\\"];  // special schemes
const userinfo = [
  "", "@", "SECRETu@", "SECRETu:SECRETp@", ":SECRETp@", "SECRETu:@", "john@example.com:SECRETp@",
  "a@b@SECRETc:SECRETd@", "SECRETu%40x:SECRETp@", "SECRETu:SECRET%40p@", "SECRETu:SEC:RET@",
  "%40SECRET@", "SECRET u:p q@", "SECRET[x]:p@", "SECRET@host.evil:SECRETp@",
];
const hosts = [
  "example.com", "EXAMPLE.com", "api.host", "127.0.0.1", "0x7f.1", "[::1]", "[2001:DB8::0:1]",
  "[::ffff:1.2.3.4]", "bücher.example", "xn--bcher-kva.example", "faß.de", "ｅｘａｍｐｌｅ.com",
  "ex%41mple.com", "a_b.example", "", "exa mple.com", "256.1.1.1", "example.com.", "MÜNCHEN.de",
  "[1::2::3]",
];
const ports = ["", ":", ":443", ":80", ":8080", ":0080", ":65536", ":x1"];
const paths = ["", "/", "/x", "/a/./b/../c", "/a/%2e%2E/b", "/a b", "/ä", "\\a\\b", "/a/..", "//x"];
const suffixes = ["", "?token=SECRETq", "?a=1#SECRETf", "#SECRETf", "?", "#", "?SECRET@x/y"];
const noises = ["\t", "\n", "\r\n"];

let seed = 15;
const next = (n) => {
  seed = (seed * 48271) % 2147483647;
  return seed % n;
};
const pick = (list) => list[next(list.length)];

function redacted(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  url.username = "";
  url.password = "";
  // Query and fragment are the first "?" and "#" of the serialisation: neither appears raw
  // before them.
  const href = url.href;
  const cut = href.search(/[?#]/);
  return cut < 0 ? href : href.slice(0, cut);
}

const seen = new Set();
const rows = [];
function add(input) {
  if (seen.has(input)) return;
  seen.add(input);
  const out = redacted(input);
  if (out !== null && out.includes("SECRET")) throw new Error(`secret kept: ${input}`);
  rows.push([input, out]);
}

// Every user information against every host, for a special and a non-special scheme.
for (const scheme of ["https", "kestrum"])
  for (const u of userinfo) for (const h of hosts) add(`${scheme}://${u}${h}/p?SECRETq`);

while (rows.length < 3000) {
  // Other schemes take an authority only after exactly "//"; anything else would make the
  // user information part of the path.
  const scheme = pick(schemes);
  const special = !["kestrum", "web+x"].includes(scheme);
  let input = scheme + ":" + (special ? pick(slashes) : "//") + pick(userinfo) + pick(hosts) +
              pick(ports) + pick(paths) + pick(suffixes);
  if (next(3) === 0) {
    const at = next(input.length + 1);
    input = input.slice(0, at) + pick(noises) + input.slice(at);
  }
  if (next(8) === 0) input = " " + input + "\n ";
  add(input);
}
process.stdout.write("[\n" + rows.map((r) => JSON.stringify(r)).join(",\n") + "\n]\n");
