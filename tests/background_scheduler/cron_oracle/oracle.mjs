// Compares the cron matcher's due times (the cron_next helper) with croner's over random
// seven-field expressions and starts around the clock changes of three zones.
//   CRONER_DIR=DIR node oracle.mjs CRON_NEXT [EXPRESSIONS] [SEED]
// (DIR holds node_modules/croner; the script `run` beside this one installs it there.)
// Exits 1 when a due time differs and no rule below explains it.
//
// Our rules where croner differs, applied before comparing or when judging a difference:
// - "*/n" in day of month and month counts from 0 (days 5, 10, ...; months 3, 6, ...); croner
//   counts from the field's first value. Croner is given the explicit list of our values.
// - A job at one fixed time of day whose time falls in a skipped hour does not run that day;
//   croner runs it at the end of the gap. Such a croner run is noted and passed over.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const { Cron } = createRequire(path.join(process.env.CRONER_DIR ?? '.', 'package.json'))('croner');

const [cronNext, countArg, seedArg] = process.argv.slice(2);
if (!cronNext) {
  console.error('usage: node oracle.mjs CRON_NEXT [EXPRESSIONS] [SEED]');
  process.exit(2);
}
const EXPRESSIONS = Number(countArg ?? 3000);
let seed = Number(seedArg ?? 20261025) >>> 0;
const ZONES = ['Europe/Berlin', 'America/New_York', 'Australia/Lord_Howe'];
const RUNS = 6;
const FROM = Date.UTC(2026, 0, 1) / 1000, TO = Date.UTC(2031, 0, 1) / 1000;

function random() {  // mulberry32: the same cases for the same seed
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
const pick = (items) => items[int(0, items.length - 1)];

// ---- local time of a zone ----
const formats = new Map();
function wall(zone, t) {
  if (!formats.has(zone))
    formats.set(zone, new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
      hour: 'numeric', minute: 'numeric', second: 'numeric', weekday: 'short' }));
  const f = {};
  for (const p of formats.get(zone).formatToParts(new Date(t * 1000))) f[p.type] = p.value;
  const w = { year: +f.year, month: +f.month, day: +f.day, hour: +f.hour, minute: +f.minute,
              second: +f.second };
  w.weekday = new Date(Date.UTC(w.year, w.month - 1, w.day)).getUTCDay();
  w.offset = Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second) / 1000 - t;
  return w;
}
function transitions(zone) {
  const out = [];
  for (let t = FROM; t < TO; t += 3600) {
    if (wall(zone, t).offset === wall(zone, t + 3600).offset) continue;
    let lo = t, hi = t + 3600;
    while (hi - lo > 1) {
      const mid = Math.floor((lo + hi) / 2);
      if (wall(zone, mid).offset === wall(zone, lo).offset) lo = mid; else hi = mid;
    }
    out.push(hi);
  }
  return out;
}

// ---- expressions ----
const RANGES = [[0, 59], [0, 59], [0, 23], [1, 31], [1, 12], [0, 7], [1970, 2099]];
function values(text, [lo, hi]) {
  const set = new Set();
  if (text === '*') for (let v = lo; v <= hi; ++v) set.add(v);
  else if (text.startsWith('*/')) {
    for (let v = 0; v <= hi; v += Number(text.slice(2))) if (v >= lo) set.add(v);
  } else for (const v of text.split(',')) set.add(Number(v));
  if (set.has(7) && lo === 0 && hi === 7) set.add(0);
  return set;
}
function field(i) {
  const [lo, hi] = RANGES[i];
  const shapes = [
    ['*', 15, 15, 40, 75, 80, 75, 85], ['step', 35, 35, 20, 9, 8, 8, 8],
    ['one', 35, 35, 25, 8, 6, 9, 0], ['list', 15, 15, 15, 8, 6, 8, 7]];
  let r = random() * shapes.reduce((s, sh) => s + sh[i + 1], 0);
  const shape = shapes.find((sh) => (r -= sh[i + 1]) < 0)[0];
  const value = () => (i === 6 ? int(2026, 2040) : int(lo, hi));
  const steps = [[1, 30], [1, 30], [1, 12], [1, 15], [1, 6], [1, 7], [1, 10]][i];
  if (shape === '*') return '*';
  if (shape === 'step') return '*/' + int(...steps);
  if (shape === 'one') return String(value());
  const list = new Set();
  for (let n = int(2, 4); n > 0; --n) list.add(value());
  // Croner 11 can search without end when no listed year is left after the start.
  if (i === 6) list.add(int(2031, 2040));
  return [...list].sort((a, b) => a - b).join(',');
}
function forCroner(fields) {
  // Our steps of day of month and month as the values they name.
  return fields.map((f, i) => {
    if ((i === 3 || i === 4) && f.startsWith('*/'))
      return [...values(f, RANGES[i])].sort((a, b) => a - b).join(',');
    return f;
  }).join(' ');
}
const fixedTime = (fields) => fields.slice(0, 3).every((f) => !/[*,]/.test(f));
function matches(fields, w) {
  const sets = fields.map((f, i) => values(f, RANGES[i]));
  return sets[0].has(w.second) && sets[1].has(w.minute) && sets[2].has(w.hour) &&
         sets[3].has(w.day) && sets[4].has(w.month) && sets[5].has(w.weekday) &&
         sets[6].has(w.year);
}

// ---- the cases ----
// The program's schedules, with enough runs to pass through a repeated hour.
const PROGRAM = [['*/10 * * * * * *', 800], ['*/30 * * * * * *', 270], ['0 7 * * * * *', 4],
                 ['0 9,24,39,54 * * * * *', 12]];
const cases = [];  // {zone, expression, start, runs}
for (const zone of ZONES) {
  const changes = transitions(zone);
  for (const change of changes) {
    for (const [expression, runs] of PROGRAM)
      for (const before of [65, 1805])
        cases.push({ zone, expression, start: change - before, runs });
    // Fixed times of day inside the skipped or repeated wall hour, and just after it.
    const before = wall(zone, change - 1).offset, after = wall(zone, change).offset;
    const inside = change + Math.min(before, after) + Math.abs(before - after) / 2;
    for (const at of [inside, change + after + 600]) {
      const d = new Date(at * 1000);
      const expression = `${d.getUTCSeconds()} ${d.getUTCMinutes()} ${d.getUTCHours()} * * * *`;
      for (const ahead of [60, 3600, 86400])
        cases.push({ zone, expression, start: change - ahead, runs: RUNS });
    }
  }
  for (let n = 0; n < EXPRESSIONS; ++n) {
    const expression = Array.from({ length: 7 }, (_, i) => field(i)).join(' ');
    cases.push({ zone, expression, start: int(FROM, TO), runs: RUNS });
    cases.push({ zone, expression, start: pick(changes) + int(-4 * 3600, 4 * 3600), runs: RUNS });
  }
}

// ---- ours ----
const ours = new Map();
for (const zone of ZONES) {
  const mine = cases.filter((c) => c.zone === zone);
  const input = mine.map((c) => `${c.start} ${c.runs} ${c.expression}`).join('\n') + '\n';
  const run = spawnSync(cronNext, [], { input, env: { ...process.env, TZ: zone },
                                         maxBuffer: 1 << 28, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`cron_next failed: ${run.stderr}`);
  const lines = run.stdout.split('\n');
  mine.forEach((c, i) => ours.set(c, lines[i]));
}

// ---- compare ----
const noted = new Map();
const note = (rule) => noted.set(rule, (noted.get(rule) ?? 0) + 1);
const faults = [];
let compared = 0;
for (const c of cases) {
  const fields = c.expression.split(' ');
  const line = ours.get(c);
  if (line === '') {
    // Croner 11 can search without end for a time that never comes (31 September and a year).
    note('never due: not asked of croner');
    continue;
  }
  let theirs;
  try {
    const job = new Cron(forCroner(fields), { timezone: c.zone, mode: '7-part',
                                              domAndDow: true, paused: true,
                                              // bounds its search as ours ends in 2099
                                              stopAt: '2100-01-01T00:00:00' });
    theirs = job.nextRuns(c.runs, new Date(c.start * 1000)).map((d) => d.getTime() / 1000);
  } catch (e) {
    theirs = `error: ${e.message}`;
  }
  if (line.startsWith('error') || typeof theirs === 'string') {
    if (!(line.startsWith('error') && typeof theirs === 'string'))
      faults.push({ c, why: `parse: ours "${line}", croner "${theirs}"` });
    continue;
  }
  const mine = line.split(' ').map(Number);
  if (fields.some((f, i) => (i === 3 || i === 4) && f.startsWith('*/'))) note('step of day or month');
  const horizon = Math.min(mine.length === c.runs ? mine[mine.length - 1] : Infinity,
                           theirs.length === c.runs ? theirs[theirs.length - 1] : Infinity);
  let i = 0, j = 0;
  for (;;) {
    const a = mine[i] ?? Infinity, b = theirs[j] ?? Infinity;
    if (a > horizon && b > horizon) break;
    ++compared;
    if (a === b) { ++i; ++j; continue; }
    if (b < a && fixedTime(fields) && !matches(fields, wall(c.zone, b))) {
      note('fixed time in a skipped hour');
      ++j;
      continue;
    }
    const show = (t) => (Number.isFinite(t) ? `${new Date(t * 1000).toISOString()}` : 'none');
    faults.push({ c, why: `ours ${show(a)}, croner ${show(b)}` });
    break;
  }
}

console.log(`${cases.length} cases (${EXPRESSIONS} random expressions x ${ZONES.length} zones x 2` +
            ` starts, and the program's four schedules and fixed times around every clock change` +
            ` 2026-2030);` +
            ` ${compared} due times compared`);
for (const [rule, n] of noted) console.log(`  documented difference "${rule}": ${n}`);
for (const f of faults.slice(0, 20))
  console.log(`  DIFFERS ${f.c.zone} '${f.c.expression}' after ` +
              `${new Date(f.c.start * 1000).toISOString()}: ${f.why}`);
console.log(faults.length ? `${faults.length} cases differ` : 'all agree');
process.exit(faults.length ? 1 : 0);
