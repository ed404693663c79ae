// The Markdown renderer against references nobody here wrote.
//   node markdown_conformance.mjs TW_MARKDOWN commonmark|gfm
// commonmark: every CommonMark example (npm commonmark-spec) renders as
//   says, except those holding raw HTML (the panel shows it as text) and
//   the few listed below whose expected HTML changed after the parser's version.
// gfm: the example inputs that an extension may touch and our corpus (markdown/corpus.md) render as
//   Debian's cmark-gfm renders them with the table, strikethrough,
//   tasklist and footnotes extensions.
// Exit 0 passed, 1 failed, 77 skipped (commonmark-spec or cmark-gfm missing).
import { execFile, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [tool, caseName] = process.argv.slice(2);

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

let reference;
try {
  reference = createRequire(path.join(here, '../../tests/peers/package.json'))('commonmark-spec');
} catch {
  skip('commonmark-spec is not installed (run scripts/install-peers)');
}
// The examples write tabs as "→".
const examples = reference.tests.map((t) => ({ ...t, markdown: t.markdown.replace(/→/g, '\t'), html: t.html.replace(/→/g, '\t') }));

// Examples whose expected HTML changed after cmark-gfm 0.29:
// 28 and 40 (entities added to HTML5's list), 82 (setext heading under a
// lazy continuation) and 354 (Unicode symbols count as punctuation); 625
// and 626 are raw HTML comments in the newer comment syntax, which the
// parser still reads as text.
const changedLater = new Set([28, 40, 82, 354, 625, 626]);

// Renders each document with our renderer: [{raw, html}].
function ours(docs, args) {
  const out = execFileSync(tool, [...args, '--batch'], { input: docs.join('\0'), encoding: 'utf8', maxBuffer: 1 << 28 });
  const parts = out.split('\0');
  parts.pop();
  if (parts.length !== docs.length) throw new Error(`${parts.length} answers for ${docs.length} documents`);
  return parts.map((p) => ({ raw: p[0] === 'h', html: p.slice(1) }));
}

function report(failures, total) {
  for (const f of failures.slice(0, 10)) {
    console.log(`--- ${f.name}\n${JSON.stringify(f.markdown)}\nexpected:\n${f.expected}\ngot:\n${f.got}`);
  }
  console.log(`${total - failures.length} passed, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
}

if (caseName === 'commonmark') {
  const got = ours(examples.map((e) => e.markdown), ['--any']);
  const failures = [];
  let run = 0;
  examples.forEach((e, i) => {
    if (got[i].raw || changedLater.has(e.number)) return;
    ++run;
    if (got[i].html !== e.html) failures.push({ name: `example ${e.number} (${e.section})`, markdown: e.markdown, expected: e.html, got: got[i].html });
  });
  console.log(`${examples.length - run} examples left out (raw HTML or changed later)`);
  report(failures, run);
} else if (caseName === 'gfm') {
  try {
    execFileSync('cmark-gfm', ['--version']);
  } catch {
    skip('cmark-gfm is not installed (scripts/install-deps adds it)');
  }
  const corpus = fs.readFileSync(path.join(here, 'markdown', 'corpus.md'), 'utf8').split(/^<<<< .*\n/m).filter((d) => d.trim());
  // The example inputs where an extension may act (the rest are the
  // commonmark case's); math is ours alone, and raw HTML differs by design.
  const touched = (m) => /[|~]|\[\^|\[[ xX]\]/.test(m) && !m.includes('$');
  const docs = [...examples.map((e) => e.markdown).filter(touched), ...corpus];
  const got = ours(docs, ['--any']);
  const reference = (d) => new Promise((resolve, reject) => {
    const child = execFile('cmark-gfm', ['-e', 'table', '-e', 'strikethrough', '-e', 'tasklist', '-e', 'footnotes'],
                           { encoding: 'utf8' }, (err, out) => (err ? reject(err) : resolve(out)));
    child.stdin.end(d);
  });
  const failures = [];
  const todo = docs.map((d, i) => i).filter((i) => !got[i].raw);
  // A few reference processes at a time.
  await Promise.all(Array.from({ length: 4 }, async () => {
    for (let i = todo.shift(); i !== undefined; i = todo.shift()) {
      const expected = await reference(docs[i]);
      if (got[i].html !== expected) failures.push({ name: `document ${i}`, markdown: docs[i], expected, got: got[i].html });
    }
  }));
  report(failures, docs.filter((d, i) => !got[i].raw).length);
} else {
  console.error(`unknown case ${caseName}`);
  process.exit(2);
}
