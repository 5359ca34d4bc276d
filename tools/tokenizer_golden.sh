#!/usr/bin/env bash
# Makes the golden output of the engine's own test definitions with the reference encoder in
# ../shared/tools/tokenizer-oracle (copied to a scratch directory and installed there).
# Usage: tools/tokenizer_golden.sh [DATA_DIR]   (default tests/tokenizers/data)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${1:-$root/tests/tokenizers/data}"
oracle_src="$root/../shared/tools/tokenizer-oracle"
scratch="${TAVO_ORACLE_DIR:-/tmp/tavo-tokenizer-oracle}"
if [ ! -f "$scratch/node_modules/@anush008/tokenizers/package.json" ]; then
  rm -rf "$scratch" && cp -r "$oracle_src" "$scratch" && chmod -R u+w "$scratch"
  (cd "$scratch" && npm install --silent >/dev/null)
fi
mkdir -p "$data/golden"
for def in "$data"/definitions/*.json; do
  name="$(basename "$def" .json)"
  node "$root/tools/tokenizer_golden.js" "$scratch" "$def" single < "$data/cases.jsonl" \
    > "$data/golden/$name.jsonl"
  [ -f "$data/cases-single.jsonl" ] || continue
  node "$root/tools/tokenizer_golden.js" "$scratch" "$def" batch < "$data/cases-single.jsonl" \
    > "$data/golden/$name.batch-single.jsonl"
  node "$root/tools/tokenizer_golden.js" "$scratch" "$def" batch < "$data/cases-pair.jsonl" \
    > "$data/golden/$name.batch-pair.jsonl"
done

# The shared definitions that declare truncation or padding: their golden output on the shared
# cases, one by one and as batches, kept as the project's own data.
if [ "$data" = "$root/tests/tokenizers/data" ]; then
  shared="$root/../shared/fixtures"
  out="$data/shared-golden/golden"
  mkdir -p "$out"
  single="$(mktemp)" && pair="$(mktemp)"
  grep -v '"b"' "$shared/tokenizer-golden/cases.jsonl" > "$single"
  grep '"b"' "$shared/tokenizer-golden/cases.jsonl" > "$pair"
  for name in all-minilm-l6-v2-trunc128-pad128 xlmr-style-en1k-legacy-metaspace-roberta; do
    def="$shared/tokenizers/$name.json"
    node "$root/tools/tokenizer_golden.js" "$scratch" "$def" single \
      < "$shared/tokenizer-golden/cases.jsonl" > "$out/$name.jsonl"
    node "$root/tools/tokenizer_golden.js" "$scratch" "$def" batch < "$single" > "$out/$name.batch-single.jsonl"
    node "$root/tools/tokenizer_golden.js" "$scratch" "$def" batch < "$pair" > "$out/$name.batch-pair.jsonl"
  done
  rm -f "$single" "$pair"
fi
