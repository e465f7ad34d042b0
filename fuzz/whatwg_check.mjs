// Compares what redact_url made of the fuzzer's inputs with Node's WHATWG URL parser, the same
// way tests/runtime/whatwg_urls/make_table.mjs makes the unit test's table.
// Run: node whatwg_check.mjs TABLE   (lines of [input, redacted], written by fuzz_redact_url)
import { readFileSync } from "node:fs";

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

// Node 20's parser drops the path of a non-special address whose path ends in "..", where the
// standard's path state appends an empty segment ("d:/.." is "d:/"); ours follows the standard.
function nodesDotDotSlip(input, ours, node) {
  const head = input.split(/[?#]/)[0].trimEnd();
  return ours === node + "/" && /\/(\.|%2e){2}$/i.test(head);
}

// Node 20 also keeps a "." segment that follows a segment beginning with "." past the first
// ("https://h//.x/./b"); the standard drops it.
function nodesDotSlip(ours, node) {
  const segments = node.replace(/^[^:]+:\/\/[^/]*/, "").split("/").slice(2);
  return segments.some((s) => s.startsWith(".") && s !== "." && s !== "..") &&
         node.replace(/\/\.(?=\/)/g, "") === ours;
}

const seen = new Set();
let rows = 0;
let mismatches = 0;
let slips = 0;
for (const line of readFileSync(process.argv[2], "utf8").split("\n")) {
  if (!line) continue;
  const [input, ours] = JSON.parse(line);
  if (seen.has(input)) continue;
  seen.add(input);
  ++rows;
  const node = redacted(input);
  if (node !== ours && (nodesDotDotSlip(input, ours, node) || nodesDotSlip(ours, node))) {
    ++slips;
    continue;
  }
  if (node !== ours && ++mismatches <= 20)
    console.log(JSON.stringify({ input, ours, node }));
}
console.log(`whatwg check: ${rows} addresses, ${mismatches} differ from Node` +
            (slips ? ` (and ${slips} with Node's "." or ".." slips)` : ""));
process.exit(mismatches ? 1 : 0);
