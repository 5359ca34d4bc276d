#!/usr/bin/env node
// Golden output for the engine's own test definitions, from the reference library installed by
// tools/tokenizer_golden.sh. Unlike the shared oracle, a failing case is recorded as
// {"error": text} and the run goes on.
// Usage: node tokenizer_golden.js MODULE_DIR TOKENIZER_JSON single|batch < cases.jsonl
const path = require("path");
const fs = require("fs");
const [moduleDir, file, mode] = process.argv.slice(2);
const { Tokenizer } = require(path.join(moduleDir, "node_modules/@anush008/tokenizers"));

const cases = fs.readFileSync(0, "utf8").split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
const out = (c, e) => ({ a: c.a, b: c.b, ids: e.getIds(), type_ids: e.getTypeIds(), attention_mask: e.getAttentionMask() });
const fail = (c, err) => ({ a: c.a, b: c.b, error: String(err && err.message ? err.message : err) });

async function main() {
  const tok = Tokenizer.fromFile(file);
  const opts = { addSpecialTokens: true };
  const lines = [];
  const pairs = cases.some((c) => c.b !== undefined);
  if (mode === "single") {
    for (const c of cases) {
      try { lines.push(out(c, await tok.encode(c.a, c.b ?? null, opts))); } catch (err) { lines.push(fail(c, err)); }
    }
  } else if (!pairs) {
    try {
      const encs = await tok.encodeBatch(cases.map((c) => c.a), opts);
      encs.forEach((e, i) => lines.push(out(cases[i], e)));
    } catch (err) { lines.push({ batch_error: String(err && err.message ? err.message : err) }); }
  } else {
    // This build's encodeBatch takes single texts only: pairs are encoded one by one and then
    // padded together as the library pads a batch.
    try {
      const encs = [];
      for (const c of cases) encs.push(await tok.encode(c.a, c.b, opts));
      const p = JSON.parse(fs.readFileSync(file, "utf8")).padding;
      if (p) {
        let len = p.strategy === "BatchLongest" ? Math.max(...encs.map((e) => e.getLength())) : p.strategy.Fixed;
        if (p.pad_to_multiple_of && len % p.pad_to_multiple_of) len += p.pad_to_multiple_of - (len % p.pad_to_multiple_of);
        for (const e of encs) e.pad(len, { padId: p.pad_id, padTypeId: p.pad_type_id, padToken: p.pad_token, direction: String(p.direction).toLowerCase() });
      }
      encs.forEach((e, i) => lines.push(out(cases[i], e)));
    } catch (err) { lines.push({ batch_error: String(err && err.message ? err.message : err) }); }
  }
  process.stdout.write(lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
}
main().catch((e) => { console.error(e); process.exit(1); });
