// Compares what redact_url made of the fuzzer's inputs with Node's WHATWG URL parser, the same
// way tests/runtime/whatwg_urls/make_table.mjs makes the unit test's table.
// Run: node whatwg_check.mjs TABLE   (lines of [input, redacted], written by fuzz_redact_url)
import { readFileSync } from "node:fs";
import { domainToUnicode } from "node:url";

function redacted(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return "(unparseable)";
  }
  url.username = "";
  url.password = "";
  const href = url.href;
  const cut = href.search(/[?#]/);
  return cut < 0 ? href : href.slice(0, cut);
}

// A redacted address in parts: "scheme:", "//authority" or "", and the path.
function parts(address) {
  const colon = address.indexOf(":");
  const scheme = address.slice(0, colon + 1);
  let rest = address.slice(colon + 1);
  let authority = "";
  if (rest.startsWith("//")) {
    const slash = rest.indexOf("/", 2);
    authority = slash < 0 ? rest : rest.slice(0, slash);
    rest = slash < 0 ? "" : rest.slice(slash);
  }
  return { scheme, authority, path: rest };
}

const dotSegment = /^(\.|%2e)$/i;
const dotDotSegment = /^(\.|%2e){2}$/i;
const isDotted = (s) => dotSegment.test(s) || dotDotSegment.test(s);

// The input as the parser reads it: tabs and line breaks removed, surrounding blanks and
// controls trimmed, query and fragment cut.
function inputHead(input) {
  const clean = input.replace(/[\t\n\r]/g, "").replace(/^[\0- ]+|[\0- ]+$/g, "");
  return clean.split(/[?#]/)[0];
}

// Where Node 20's parser, the reference here, departs from the URL Standard; ours follows the
// standard. Each slip says what Node does and why the standard differs, and gives the standard's
// answer derived from Node's, or null where the slip cannot be at work; a row counts as a slip
// only when that answer is exactly ours.
const slips = [
  {
    name: "a file path's first segment that begins with a drive letter outlives '..'",
    why:
      "shortening a file path keeps its only segment when that is a normalised Windows drive " +
      "letter, which is exactly two code points ('C:'); Node keeps any segment that merely " +
      "begins with one ('C:1a' in 'file:///C:1a/../x'). The standard's answer is Node's for " +
      "the same input with that segment's colon made '_', colon restored",
    standard(input, node) {
      const { scheme, path } = parts(node);
      const first = path.split("/")[1] ?? "";
      if (scheme !== "file:" || !/^[A-Za-z]:./.test(first) || !input.includes(first)) return null;
      if (!inputHead(input).split(/[\/\\]/).some((s) => dotDotSegment.test(s))) return null;
      const stand = first[0] + "_" + first.slice(2);
      if (input.includes(stand)) return null;
      const other = redacted(input.replace(first, stand));
      return other === "(unparseable)" ? null : other.replace(stand, first);
    },
  },
  {
    name: "dot segments kept after a segment beginning with '.'",
    why:
      "Node leaves '.' and '..' segments in place once a segment other than the first begins " +
      "with '.' ('https://h/a/.c/./d'); the standard's path state never appends a single-dot " +
      "or double-dot segment, so no serialised path holds one",
    standard(input, node) {
      const { scheme, authority, path } = parts(node);
      // An opaque path keeps its dots; a path-only address may begin "/." before "//".
      if (!path.startsWith("/")) return null;
      const lead = !authority && path.startsWith("/.//") ? 2 : 0;
      const segments = path.slice(lead + 1).split("/");
      if (!segments.some(isDotted)) return null;
      const out = [];
      segments.forEach((s, i) => {
        const last = i === segments.length - 1;
        if (dotDotSegment.test(s)) {
          if (!(scheme === "file:" && out.length === 1 && /^[A-Za-z]:$/.test(out[0]))) out.pop();
          if (last) out.push("");
        } else if (dotSegment.test(s)) {
          if (last) out.push("");
        } else {
          out.push(s);
        }
      });
      const prefix = !authority && out.length > 1 && out[0] === "" ? "/." : "";
      return scheme + authority + prefix + "/" + out.join("/");
    },
  },
  {
    name: "a final '..' on an already empty non-special path drops its empty segment",
    why:
      "Node makes 'd:/..' 'd:' and 'd://h/a/../..' 'd://h', where the standard's path state " +
      "appends the empty segment after shortening at the end of the input: 'd:/', 'd://h/'",
    standard(input, node) {
      if (parts(node).path !== "") return null;
      return /\/(\.|%2e){2}$/i.test(inputHead(input)) ? node + "/" : null;
    },
  },
  {
    name: "the Bidi rule of IDNA left unchecked",
    why:
      "the host parser's domain to ASCII runs UTS 46 with CheckBidi, under which every label " +
      "of a domain holding a right-to-left letter must begin with a letter of strong direction " +
      "(RFC 5893, rule 1); Node takes 'https://1\u06c7' (a label beginning with a European " +
      "digit beside an Arabic letter) for 'https://xn--1-4vc/', where the standard refuses it",
    standard(input, node) {
      const { authority } = parts(node);
      if (!authority) return null;
      const labels = domainToUnicode(authority.slice(2).replace(/:[0-9]*$/, "")).split(".");
      if (!labels.some((l) => rtlLetter.test(l))) return null;
      return labels.some((l) => /^[0-9]/.test(l)) ? "(unparseable)" : null;
    },
  },
];

// Letters of right-to-left scripts: Bidi class R or AL.
const rtlLetter = /(?=\p{L})[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}]/u;

// Node's answer with every slip that applies taken back, in order, and the slips it took.
function corrected(input, node) {
  const taken = [];
  let answer = node;
  for (const slip of slips) {
    const fixed = slip.standard(input, answer);
    if (fixed !== null && fixed !== answer) {
      taken.push(slip.name);
      answer = fixed;
    }
  }
  return { answer, taken };
}

const seen = new Set();
const slipCounts = new Map();
let rows = 0;
let mismatches = 0;
for (const line of readFileSync(process.argv[2], "utf8").split("\n")) {
  if (!line) continue;
  const [input, ours] = JSON.parse(line);
  if (seen.has(input)) continue;
  seen.add(input);
  ++rows;
  const node = redacted(input);
  if (node === ours) continue;
  const { answer, taken } = corrected(input, node);
  if (answer === ours && taken.length > 0) {
    for (const name of taken) slipCounts.set(name, (slipCounts.get(name) ?? 0) + 1);
    continue;
  }
  if (++mismatches <= 20) console.log(JSON.stringify({ input, ours, node }));
}
console.log(`whatwg check: ${rows} addresses, ${mismatches} differ from Node`);
for (const slip of slips) {
  const n = slipCounts.get(slip.name);
  if (n) console.log(`  ${n} where Node slips: ${slip.name} (${slip.why})`);
}
process.exit(mismatches ? 1 : 0);
