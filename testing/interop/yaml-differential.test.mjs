// Persona front matters generated from a seed, read by vorn's persona
// reader (through the test kit's persona-driver) and by npm `yaml` as YAML
// 1.2 with the core schema: the values must be the same, or both refuse,
// but for the differences docs/programs.md documents.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import YAML from 'yaml';

const driver = `${process.env.VORN_BIN_DIR}/persona-driver`;
const SEED = Number(process.env.VORN_YAML_SEED ?? 20261225);
const COUNT = Number(process.env.VORN_YAML_COUNT ?? 2000);

// mulberry32: small, seeded, the same everywhere.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (xs) => xs[int(xs.length)], chance: (p) => next() < p };
}

// Texts a value may hold; the styles below decide how each is written.
const kTexts = ['alpha', 'hello world', 'a:b', 'x#y', "it's", 'café', '😀 emoji', '-dash', '1.5', 'true', 'null', '~',
  '0o17', '0x1F', '+12', '.inf', '1e3', 'Yes', 'on', '2026-12-25', 'a, b', 'two  spaces', ' lead', 'trail ', 'tab\there',
  'line\nbreak', 'back\\slash', 'quote"d', '', '?q', '&amp', '*star', '!bang', '%pct', '@at', '`tick', '{brace}', '[sq]',
  'ünïcödé', '中文', 'a: b', 'a #b', '--- x', '...', 'multi\nline\ntext', 'end\n', '\u00e9\u0301', '𝄞 clef',
  '\ttab first', 'two\n\ttabbed'];

// What anchors' names hold besides letters: YAML 1.2 takes any character but
// blanks and flow indicators.
const kNameMarks = ['', '', '', '.', '/', '@', ':', 'é', '#', '?', '%', '!', "'", '&', '*'];

// A double-quoted writing of `text`, escapes chosen at random: JSON's (a
// surrogate pair for a character past the BMP) and YAML's own.
function doubleQuoted(r, text) {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += r.pick(['\\n', '\\x0a', '\\u000A']);
    else if (ch === '\t') out += r.pick(['\\t', '\t', '\\u0009']);
    else if (code > 0xffff && r.chance(0.7)) {
      const v = code - 0x10000;
      const hex = (n) => n.toString(16).padStart(4, '0');
      const [hi, lo] = [0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff)];
      out += r.chance(0.5) ? `\\u${hex(hi)}\\u${hex(lo)}` : `\\U${code.toString(16).padStart(8, '0')}`;
    } else if (code > 0x7f && r.chance(0.3)) out += `\\u${code.toString(16).padStart(4, '0')}`;
    else if (r.chance(0.05)) out += `\\x${code.toString(16).padStart(2, '0')}`.slice(0, code < 256 ? 4 : 0) || ch;
    else out += ch;
  }
  return `${out}"`;
}

// `text` as a block scalar under `indent`, or nothing when it cannot be one
// (blank lines alone, a line of blanks, a tab).
function blockScalar(r, text, indent) {
  const style = r.pick(['|', '>']) + r.pick(['', '-', '+']);
  // Empty lines before the text now and then, with as many spaces as its
  // lines, fewer or more (refused unless an indicator gives the
  // indentation); alone, for an empty text.
  const lead = Array.from({ length: r.chance(0.1) ? 1 + r.int(2) : 0 }, () => ' '.repeat(r.int(indent + 5)));
  if (text === '' && r.chance(0.3)) return `${style}\n${[...lead, ' '.repeat(r.int(indent + 5))].join('\n')}`;
  // A tab may begin a line of text (the line's spaces are the block's
  // indentation, or the indicator's), never stand alone on one.
  if (text === '' || /^\s+$/.test(text) || text.split('\n').some((l) => /^[ \t]+$/.test(l))) return undefined;
  const lines = text.split('\n');
  const pad = ' '.repeat(indent + 2);
  const header = /^ /.test(lines[0]) ? `${style[0]}2${style.slice(1)}` : style;
  // A block ends the front matter often: the case where chomping meets the
  // closing line.
  return `${header}\n${[...lead, ...lines.map((l) => (l === '' ? '' : pad + l))].join('\n')}`;
}

// One text value written in a random style: [yaml text, multi-line?].
function textValue(r, text, indent, anchors) {
  let props = '';
  if (r.chance(0.08)) {
    const name = `a${r.pick(kNameMarks)}${anchors.length}`;
    anchors.push(name);
    props = `&${name} `;
  } else if (anchors.length && r.chance(0.06)) {
    return [`*${r.pick(anchors)}`, false];
  }
  if (r.chance(0.05)) props += '!!str ';
  const styles = ['plain', 'single', 'double', 'double', 'block'];
  for (let tries = 0; tries < 5; tries++) {
    const style = r.pick(styles);
    // Plain where the text can be a plain scalar: no indicator that begins
    // something else (a tag, an alias, a quote, a block, a comment...).
    if (style === 'plain' && !/[\n\t]/.test(text) && text !== '' && text.trim() === text && !/^[!&*'"|>%@`#{}[\],]/.test(text) &&
        !/^(---|\.\.\.)( |$)/.test(text) && !/: | #/.test(text))
      return [props + text, false];
    if (style === 'single' && !text.includes('\n')) return [`${props}'${text.replaceAll("'", "''")}'`, false];
    if (style === 'double') {
      const written = doubleQuoted(r, text);
      // Over two lines now and then: the next one indented past the block
      // by spaces, or not (a tab is no indentation), both refuse that.
      const gap = written.indexOf(' ');
      if (gap > 0 && r.chance(0.2)) {
        const pad = r.pick([' '.repeat(indent + 1), ' '.repeat(indent + 2), ' '.repeat(indent), '\t', `${' '.repeat(indent + 1)}\t`]);
        return [`${props}${written.slice(0, gap)}\n${pad}${written.slice(gap + 1)}`, false];
      }
      return [props + written, false];
    }
    if (style === 'block') {
      const b = blockScalar(r, text, indent);
      if (b !== undefined) return [props + b, true];
    }
  }
  return [props + doubleQuoted(r, text), false];
}

const kKeyStyles = [(k) => k, (k) => k, (k) => k, (k) => `"${k}"`, (k) => `'${k}'`];

// A flow sequence of texts, in the forms YAML 1.2 allows there.
function flowList(r, items) {
  const shown = items.map((t) => {
    // A lone "-" now and then: a block sequence's entry, refused by both.
    if (r.chance(0.01)) return '-';
    if (/^[a-z0-9]+$/.test(t))
      return r.pick([t, t, `?${t}`, `&f${r.pick(kNameMarks)}${r.int(99)} ?${t}`, `&g${r.pick(kNameMarks)}${r.int(99)} ${t}`,
        `'${t}'`, `!!str ${t}`, '!!str', `"${t}"`, `:${t}`, `&h${r.int(99)} :${t}`, `!!str :${t}`, `::${t}`,
        `?${r.pick([...'?:#&*!|\'%@`>"'])}${r.pick([t, ''])}`, `:?${r.pick([t, ''])}`, `${t}:?${r.pick([t, ''])}`,
        `&k${r.int(9)} ${t}:?`]);
    return doubleQuoted(r, t);
  });
  // A comment now and then after the "[" or a ",": a blank before its "#"
  // or none (no comment then, refused by both).
  const open = r.chance(0.9) ? '[' : r.pick(['[ #c\n      ', '[#c\n      ']);
  return `${open}${shown.join(r.pick([', ', ',', ' , ', ', ', ',', ', #c\n      ', ',#c\n      ']))}]`;
}

const words = (r, n) => Array.from({ length: n }, () => r.pick(['a', 'bb', 'code', 'review', 'x', 'deploy', 'q1', 'lint']));

// One generated persona file: its text.
function persona(r) {
  const anchors = [];
  const lines = [];
  const key = (k) => r.pick(kKeyStyles)(k);
  const put = (k, text) => {
    const [written, block] = textValue(r, text, 0, anchors);
    lines.push(`${key(k)}:${r.pick([' ', ' ', ' ', '\t', ' \t'])}${written}${!block && r.chance(0.1) ? ' # note' : ''}`);
  };
  const fields = [];
  for (const k of ['name', 'display_name', 'description']) fields.push(() => put(k, k === 'name' ? r.pick(['bot', 'a-b', 'x_1']) : r.pick(kTexts)));
  for (const k of ['avatar', 'version', 'author', 'model', 'runtime']) if (r.chance(0.3)) fields.push(() => put(k, r.pick(kTexts)));
  if (r.chance(0.4)) {
    fields.push(() => {
      const items = words(r, r.int(4));
      if (r.chance(0.5)) lines.push(`${key('skills')}: ${flowList(r, items)}`);
      else if (items.length === 0) lines.push(`${key('skills')}: []`);
      else {
        const indent = r.pick(['  ', '']);
        lines.push(`${key('skills')}:`);
        for (const w of items) {
          lines.push(`${indent}-${r.pick([' ', ' ', '\t', ' \t', '\t '])}${r.pick([w, `"${w}"`, `'${w}'`])}`);
          if (r.chance(0.1)) lines.push(r.pick(['\t', ' \t ', `${indent}\t# tab`, '']));
        }
      }
    });
  }
  if (r.chance(0.3)) fields.push(() => lines.push(`${key('subscribe')}: ${flowList(r, words(r, r.int(3)).map((w) => `#${w}`))}`));
  if (r.chance(0.4)) {
    fields.push(() => {
      const kw = words(r, r.int(3));
      const name = r.pick(['triggers', 'respond_to']);
      const sep = r.chance(0.3) ? ':' : ': ';
      if (r.chance(0.5)) {
        const parts = [];
        if (r.chance(0.6)) parts.push(`mentions${sep}${r.pick(['true', 'false', 'True', 'FALSE'])}`);
        parts.push(`keywords${sep}${flowList(r, kw)}`);
        if (r.chance(0.3)) parts.push(`all_messages: ${r.pick(['true', 'false'])}`);
        // On the key's line or a line of its own; a "," right before a "#".
        const joined = parts.join(r.pick([', ', ', ', ',#c\n  ']));
        lines.push(r.chance(0.7) ? `${key(name)}: {${joined}}` : `${key(name)}:\n  {${joined}}`);
      } else {
        lines.push(`${key(name)}:`);
        if (r.chance(0.6)) lines.push(`  mentions: ${r.pick(['true', 'false'])}`);
        if (r.chance(0.3)) {
          // A block list of texts, blocks among them: the last one may end
          // the front matter, its chomping meeting the closing line.
          lines.push('  keywords:');
          for (const w of kw.length ? kw : ['k']) {
            const [written] = textValue(r, r.chance(0.5) ? `${w}\n` : w, 4, anchors);
            lines.push(`    - ${written}`);
          }
        } else {
          // The flow list on the key's line, or on one of its own, after an
          // anchor or a tag there or not.
          const props = r.pick(['', '', ' &q', ' !!seq', ' &q !!seq']);
          lines.push(r.chance(0.6) && !props ? `  keywords: ${flowList(r, kw)}` : `  keywords:${props}\n    ${flowList(r, kw)}`);
        }
      }
    });
  }
  if (r.chance(0.25)) {
    fields.push(() => {
      lines.push(`${key('mcp_servers')}:`);
      for (let i = 0; i < 1 + r.int(2); i++) {
        // A tab after "-" now and then: a mapping there is refused by both.
        lines.push(`  -${r.chance(0.1) ? '\t' : ' '}name: ${r.pick(['fs', 'git', 'web'])}${i}`,
          `    command: ${r.pick(['npx', '/usr/bin/tool', '"./run me"'])}`);
        if (r.chance(0.5)) lines.push(`    args:${r.pick([' ', ' ', '\n      '])}${flowList(r, words(r, r.int(3)))}`);
        // An env value on one line (a block scalar there would need its own indentation).
        if (r.chance(0.4)) {
          const [written, block] = textValue(r, r.pick(kTexts), 6, []);
          lines.push('    env:', `      KEY: ${block ? '"v"' : written}`);
        }
      }
    });
  }
  if (r.chance(0.3)) fields.push(() => lines.push(`temperature: ${r.pick(['0.7', '.5', '1', '1e-1', '-0.0', '2.', '0x10', '.inf', '1_0'])}`));
  if (r.chance(0.3)) fields.push(() => lines.push(`max_context_tokens: ${r.pick(['100', '0o17', '0x1F', '+5', '-1', '1.0', '99999999999'])}`));
  for (const k of ['thread_replies', 'broadcast_replies']) if (r.chance(0.25)) fields.push(() => lines.push(`${k}: ${r.pick(['true', 'false', 'True', 'FALSE', 'yes'])}`));
  if (r.chance(0.25)) {
    fields.push(() => {
      const hooks = ['on_start', 'on_stop', 'on_message'].filter(() => r.chance(0.5));
      if (r.chance(0.5)) lines.push(`hooks: {${hooks.map((h) => `${h}: ${r.pick(['run', '?x', '"a b"'])}`).join(', ')}}`);
      else if (hooks.length) lines.push('hooks:', ...hooks.map((h) => `  ${h}: ${r.pick(['run', '"a b"', "'c'"])}`));
    });
  }
  // Fields in a random order; a comment line now and then.
  for (let i = fields.length - 1; i > 0; i--) {
    const j = r.int(i + 1);
    [fields[i], fields[j]] = [fields[j], fields[i]];
  }
  // An alias refers only to an anchor written before it.
  for (const f of fields) {
    f();
    if (r.chance(0.05)) lines.push(r.pick(['# a comment', '', '  # indented comment', '\t', ' \t', '\t# tab comment']));
  }
  let fm = lines.join('\n');
  // Blank last lines: no deeper than a block that ends the front matter, and
  // deeper (a content line of it).
  if (r.chance(0.2)) fm += r.pick(['\n', '\n\n', '\n  ', '\n   ', '\n    ', '\n\n     ', '\n      ', '\n\n      ', '\n\n\n']);
  return `---\n${fm}\n---\n${r.pick(['body', '', 'line\n', '  indented\n'])}`;
}

// The file with CRLF line ends, which must read as the file does.
const crlfTwin = (text) => text.replace(/\n/g, '\r\n');

// The text between the delimiters, as the persona reader splits it.
function frontMatterOf(text) {
  const start = text.startsWith('---\r\n') ? 5 : 4;
  for (let from = start; ;) {
    const found = text.indexOf('\n---', from);
    const after = found + 4;
    if (after === text.length || text[after] === '\r' || text[after] === '\n') {
      let body = text.slice(after);
      if (body.startsWith('\r\n')) body = body.slice(2);
      else if (body.startsWith('\n')) body = body.slice(1);
      return [text.slice(start, found), body];
    }
    from = found + 1;
  }
}

class Refused extends Error {}
const refuse = (why) => {
  throw new Refused(why);
};

// The persona reader's types over npm's nodes: a text takes any scalar but
// a null as written (a plain `true` is the text "true"), a null is absent.
function reader(doc) {
  const resolve = (n) => (YAML.isAlias(n) ? resolve(n.resolve(doc)) : n);
  const scalar = (n) => {
    n = resolve(n);
    if (n === null || n === undefined) return null;
    if (!YAML.isScalar(n)) refuse('not a scalar');
    return n;
  };
  const text = (n, what) => {
    const s = scalar(n);
    if (s === null || s.value === null) return null;
    if (typeof s.value === 'string') return s.value;
    return s.source ?? refuse(`${what}: no source text`);
  };
  const required = (n, what) => text(n, what) ?? refuse(`${what}: null`);
  const seq = (n, what) => {
    n = resolve(n);
    if (!YAML.isSeq(n)) refuse(`${what}: not a list`);
    return n.items.map((x) => required(x, what));
  };
  const map = (n, what) => {
    n = resolve(n);
    if (!YAML.isMap(n)) refuse(`${what}: not a map`);
    return n.items.map((p) => [required(p.key, 'key'), p.value]);
  };
  const bool = (n, what) => {
    const s = scalar(n);
    if (s === null || typeof s.value !== 'boolean') refuse(`${what}: not a boolean`);
    return s.value;
  };
  return { resolve, scalar, text, required, seq, map, bool };
}

// What npm `yaml` makes of the front matter, in the persona's JSON form.
function expected(fm, body) {
  // With the line break before the closing "---": it ends the last line,
  // an empty one too.
  const doc = YAML.parseDocument(`${fm}\n`, { version: '1.2', schema: 'core', uniqueKeys: true, intAsBigInt: true });
  if (doc.errors.length) refuse(doc.errors[0].message.split('\n')[0]);
  const t = reader(doc);
  const root = t.resolve(doc.contents);
  if (!YAML.isMap(root)) refuse('not a mapping');
  const out = { mcp_servers: [], skills: [], prompt: body };
  const optional = (k, v) => {
    if (v !== null) out[k] = v;
  };
  for (const [k, node] of t.map(root, 'front matter')) {
    switch (k) {
      case 'name': case 'display_name': case 'description': case 'avatar': case 'version': case 'author':
      case 'model': case 'runtime':
        optional(k, t.text(node, k));
        break;
      case 'skills':
        out.skills = t.seq(node, k);
        break;
      case 'subscribe':
        out.subscribe = t.seq(node, k);
        break;
      case 'triggers': case 'respond_to': {
        if ('triggers' in out) refuse('duplicate triggers');
        out.triggers = { keywords: [] };
        for (const [tk, tv] of t.map(node, k)) {
          if (tk === 'keywords') out.triggers.keywords = t.seq(tv, tk);
          else if (tk === 'mentions' || tk === 'all_messages') out.triggers[tk] = t.bool(tv, tk);
        }
        break;
      }
      case 'mcp_servers': {
        const list = t.resolve(node);
        if (!YAML.isSeq(list)) refuse('mcp_servers: not a list');
        out.mcp_servers = list.items.map((item) => {
          const server = { args: [], env: {} };
          for (const [sk, sv] of t.map(item, 'server')) {
            if (sk === 'name' || sk === 'command') server[sk] = t.required(sv, sk);
            else if (sk === 'args') server.args = t.seq(sv, sk);
            else if (sk === 'env') for (const [ek, ev] of t.map(sv, sk)) server.env[ek] = t.required(ev, ek);
          }
          if (!('name' in server) || !('command' in server)) refuse('no name or command');
          return { name: server.name, command: server.command, args: server.args, env: server.env };
        });
        break;
      }
      case 'temperature': {
        const s = t.scalar(node);
        const n = typeof s?.value === 'bigint' ? Number(s.value) : s?.value;
        if (typeof n !== 'number' || !Number.isFinite(n)) refuse('temperature: not a finite number');
        out.temperature = n;
        break;
      }
      case 'max_context_tokens': {
        const s = t.scalar(node);
        if (typeof s?.value !== 'bigint' || s.value < 0n || s.value >= 2n ** 64n) refuse('max_context_tokens: not a u64');
        out.max_context_tokens = Number(s.value);
        break;
      }
      case 'thread_replies': case 'broadcast_replies':
        out[k] = t.bool(node, k);
        break;
      case 'hooks':
        out.hooks = {};
        for (const [h, hv] of t.map(node, k)) {
          if (!['on_start', 'on_stop', 'on_message'].includes(h)) refuse(`unknown hook ${h}`);
          const v = t.text(hv, h);
          if (v !== null) out.hooks[h] = v;
        }
        break;
      default:
        refuse(`unknown key ${k}`);
    }
  }
  for (const k of ['name', 'display_name', 'description']) {
    if (!(k in out)) refuse(`missing ${k}`);
    if (out[k].trim() === '') refuse(`blank ${k}`);
  }
  return out;
}

// The documented differences: a reading that is one of them is counted, not failed.
const kDocumented = [
  // A lone surrogate escape names no character, and no UTF-8 text holds it:
  // vorn refuses it where npm `yaml` reads a lone UTF-16 unit.
  { what: 'lone surrogate escape', test: (fm, ours) => ours.error?.includes('found invalid Unicode character escape code') &&
      /\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F])/.test(fm) },
  // A block whose indentation an indicator gives, its first line indented
  // further, and a last line of blanks deeper than the indentation but not
  // than that first line: a content line in YAML 1.2, no line to npm `yaml`.
  { what: 'blank last line of an indented block', test: (fm) => {
    const m = /[|>]([1-9])[-+]?((?:\n(?: [^\n]*)?)*)\n( +)$/.exec(fm);
    const first = m?.[2].split('\n').find((l) => l.trim() !== '');
    if (!first) return false;
    const blanks = m[3].length;
    return blanks > Number(m[1]) && blanks <= first.length - first.trimStart().length;
  } },
];

function oursAll(texts) {
  const r = spawnSync(driver, { input: `${texts.map((t) => JSON.stringify(t)).join('\n')}\n`, encoding: 'utf8', maxBuffer: 256 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split('\n').map((l) => JSON.parse(l));
}

test(`generated persona front matters read as npm yaml reads them (seed ${SEED}, ${COUNT} files)`, () => {
  const r = rng(SEED);
  const files = Array.from({ length: COUNT }, () => persona(r));
  // Lone surrogates on purpose, now and then: the documented difference.
  for (let i = 0; i < COUNT; i += 97) files[i] = files[i].replace(/description: .*/, 'description: "x\\ud83d y"');
  const ours = oursAll([...files, ...files.map(crlfTwin)]);
  const differences = [];
  const crlfDifferences = [];
  files.forEach((file, i) => {
    const [lf, crlf] = [ours[i], ours[COUNT + i]];
    if ('error' in lf && 'error' in crlf) return;
    const body = frontMatterOf(file)[1];
    // The body is kept as written, its own line ends with it.
    const same = !('error' in lf) && !('error' in crlf) &&
      JSON.stringify({ ...crlf.persona, prompt: undefined }) === JSON.stringify({ ...lf.persona, prompt: undefined }) &&
      crlf.persona.prompt === crlfTwin(body);
    if (!same) crlfDifferences.push({ file: crlfTwin(file), ours: crlf, lf });
  });
  const documented = new Map();
  let values = 0;
  let refusals = 0;
  files.forEach((file, i) => {
    const [fm, body] = frontMatterOf(file);
    let want;
    try {
      want = expected(fm, body);
    } catch (e) {
      if (!(e instanceof Refused)) throw e;
      want = { error: e.message };
    }
    const got = ours[i];
    if ('error' in want && 'error' in got) {
      refusals++;
      return;
    }
    if (!('error' in want) && !('error' in got)) {
      try {
        // As JSON holds them (a -0 is written 0, as by JSON.stringify).
        assert.deepEqual(got.persona, JSON.parse(JSON.stringify(want)));
        values++;
        return;
      } catch {
        // a difference, below
      }
    }
    const known = kDocumented.find((d) => d.test(fm, got));
    if (known) {
      documented.set(known.what, (documented.get(known.what) ?? 0) + 1);
      return;
    }
    differences.push({ file, ours: got, npm: want });
  });
  console.log(`# ${COUNT} files: ${values} read alike, ${refusals} refused by both, ` +
    `documented differences ${JSON.stringify(Object.fromEntries(documented))}, other differences ${differences.length}; ` +
    `${COUNT} CRLF twins, ${crlfDifferences.length} read otherwise than their LF files`);
  if (process.env.VORN_YAML_SHOW)
    for (const d of differences.slice(0, Number(process.env.VORN_YAML_SHOW)))
      console.log(JSON.stringify(frontMatterOf(d.file)[0]), '\n  ours', JSON.stringify(d.ours), '\n  npm ', JSON.stringify(d.npm));
  assert.deepEqual(differences.slice(0, 5), [], `${differences.length} differences`);
  assert.deepEqual(crlfDifferences.slice(0, 5), [], `${crlfDifferences.length} CRLF twins read otherwise`);
  assert.ok(values > COUNT / 2, `most files read (${values})`);
});
