#!/usr/bin/env node
// The reference library's encode throughput on the corpus, measured in-process after loading
// and a warm-up. Prints the texts per second. Usage: node reference.js MODULE_DIR TOKENIZER CORPUS
const path = require("path");
const fs = require("fs");
const [moduleDir, file, corpus] = process.argv.slice(2);
const { Tokenizer } = require(path.join(moduleDir, "node_modules/@anush008/tokenizers"));

async function main() {
  const texts = fs.readFileSync(corpus, "utf8").split("\n").filter((l) => l).map((l) => JSON.parse(l));
  const tok = Tokenizer.fromFile(file);
  const opts = { addSpecialTokens: true };
  for (let i = 0; i < 2; ++i) await tok.encodeBatch(texts, opts);
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 3 || rounds < 3) {
    await tok.encodeBatch(texts, opts);
    ++rounds;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  console.log(((rounds * texts.length) / elapsed).toFixed(0));
}
main().catch((e) => { console.error(e); process.exit(1); });
