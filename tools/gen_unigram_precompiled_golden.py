#!/usr/bin/python3
"""Golden data for the Precompiled normalizer and the Unigram model.

Runs the reference encoder (the tokenizer-oracle beside the checkout, installed with npm in a
scratch copy) on small tokenizer.json files built here, and writes what it answers into
tests/tokenizers/data/:

  precompiled_small.json       a charsmap of our own, built here, with texts and normalized forms
  precompiled_nmt_nfkc.json    texts and their forms through the nmt_nfkc charsmap of ../shared
  unigram_cases.json           small vocabularies with texts and ids
  unigram_xlmr_fixtures.json   texts and ids through XLM-R-style fixtures of ../shared

Usage: gen_unigram_precompiled_golden.py ORACLE_DIR [SHARED_DIR]
"""
import base64
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "tokenizers", "data")


def tokenizer_json(normalizer, model):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
            "normalizer": normalizer, "pre_tokenizer": None, "post_processor": None,
            "decoder": None, "model": model}


def run_oracle(oracle, text_json, texts):
    """Encodes each text without special tokens; returns (tokens, ids) per text, or the error."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text_json)
        path = f.name
    try:
        lines = "".join(json.dumps(t) + "\n" for t in texts)
        r = subprocess.run(["node", os.path.join(oracle, "oracle.js"), path, "--jsonl",
                            "--no-special", "--tokens"], input=lines.encode(), capture_output=True)
        if r.returncode != 0:
            return None, r.stderr.decode()
        out = [json.loads(l) for l in r.stdout.decode().split("\n") if l]
        return [(o["tokens"], o["ids"]) for o in out], None
    finally:
        os.unlink(path)


# A probe model for normalizers: every character is unknown, so the fused unknown token is the
# normalized text itself.
PROBE_MODEL = {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0]], "byte_fallback": False}


def normalized_forms(oracle, charsmap_b64, texts):
    tj = json.dumps(tokenizer_json({"type": "Precompiled", "precompiled_charsmap": charsmap_b64},
                                   PROBE_MODEL))
    res, err = run_oracle(oracle, tj, texts)
    if err:
        sys.exit("oracle failed: " + err)
    return ["".join(tokens) for tokens, _ in res]


def build_charsmap(rules):
    """A sentencepiece normalization blob (darts-clone double array) for {key: replacement}."""
    strings = bytearray()
    value_of = {}
    for key, repl in rules.items():
        value_of[key.encode()] = len(strings)
        strings += repl.encode() + b"\0"
    # Trie of the keys' bytes.
    trie = {}
    for key in value_of:
        node = trie
        for b in key:
            node = node.setdefault(b, {})
        node[None] = value_of[key]
    units = {0: 0}
    used_bases = set()
    queue = [(0, trie)]
    while queue:
        pos, node = queue.pop(0)
        labels = sorted(k for k in node if k is not None)
        need_leaf = None in node
        base = 1
        while True:
            slots = [base ^ c for c in labels] + ([base] if need_leaf else [])
            if base not in used_bases and all(s != 0 and s not in units for s in slots):
                break
            base += 1
        used_bases.add(base)
        offset = pos ^ base
        assert offset < (1 << 21)
        units[pos] = units.get(pos, 0) | (offset << 10) | ((1 << 8) if need_leaf else 0)
        if need_leaf:
            units[base] = node[None] | (1 << 31)
        for c in labels:
            units[base ^ c] = c
            queue.append((base ^ c, node[c]))
    size = max(units) + 1
    array = [units.get(i, 0) for i in range(size)]
    blob = struct.pack("<I", 4 * size) + struct.pack("<%dI" % size, *array) + bytes(strings)
    return base64.b64encode(blob).decode()


SMALL_RULES = {
    "x": "X",
    "\ufb01": "fi",
    "\uff21": "A",
    "a\u0301": "\u00e1",
    "\r": " ",
    "\r\n": "\n",
    "\u200b": "",
    "\u2460": "1",
    "\uff76": "\u30ab",
    "\uff9e": "\u3099",
    "\U0001F1E6": "[A]",
    "\u1100": "(g)",
    "\u00bd": " 1/2 ",
    "\u0600": "#",
}

SMALL_TEXTS = [
    "", "hello", "x", "xyz", "\ufb01ne", "\uff21\uff21", "a\u0301", "a\u0301\u0301",
    "x\u0301\u0301", "x\u0301\u0301\u0301", "o\u0301", "\r\n", "\r\r\n", "\n\r",
    "a\u200bb", "\u200b", "\u2460\u2460", "\uff76", "\uff76\uff9e", "\uff9e",
    "\U0001F1E6", "\U0001F1E6\U0001F1E7", "\U0001F1E6\U0001F1E7\U0001F1E6", "\u1100\u1161",
    "\u1100a", "x\0x", "\0", "\u00bd\u00bd", "\U0001F468\u200d\U0001F469\u200d\U0001F467",
    "\uff21\u0301", "\ufb01\u0301", "\u0600x", "\u0600xx", "a\u0600xy", "\u0600\u0600x",
    "ax\u0301", "\r\nx", "x\r\n", "x\r", "\rx", "x\u0600",
]


# Texts for the nmt_nfkc charsmap: assorted scripts and clusters, then runs of consecutive code
# points from the blocks where that table has entries.
NMT_TEXTS = [
    "Hello  World", "\uff48\uff45\uff4c\uff4c\uff4f", "\ufb01\ufb02\ufb03", "a\u0301 e\u0301\u0301",
    "\uff21\u0301", "\r\n", "x\ty\u000bz\u000c\u0085w", "\u200b\u200c\u200d\u2060\ufeff",
    "\u00a0\u2002\u2003\u3000", "\u2460\u2461\u2473", "\u2160\u2163\u216b", "\uff8a\uff9f\uff76\uff9e",
    "\u3231\u3299\u32ff", "\u337f\u33a1", "\ufdfa\ufdfb", "\ufe8d\ufe8e", "\u1d400\u1d7ff",
    "\U0001D400\U0001D7FF", "\U0001F1EF\U0001F1F5\U0001F1FA", "\U0001F468\u200d\U0001F469\u200d\U0001F467",
    "\U0001F44D\U0001F3FD", "\u2728 \U0001F917", "\ud55c\uad6d\uc5b4", "\u1100\u1161\u11a8",
    "\u0915\u094d\u0937", "\u0e01\u0e33", "\u751f\u6d3b\u7684\u771f\u8c1b\u662f", "\uff5e", "\u2026",
    "1\u00002\ufffd3", "\u00ad\u034f", "\u0130stanbul \u00df", "\u2126\u212b\u2122", "\u00bd\u2153",
    "\u0301", "\u0301\u0301", " \u0301", "\U0002F800\U0002FA1D", "\uf900\ufa6d", "\u0378\ue000",
]


def code_point_runs():
    ranges = [(0x20, 0x2FFF), (0x3000, 0x33FF), (0xA640, 0xA6FF), (0xF900, 0xFFFD),
              (0x1D400, 0x1D7FF), (0x1F100, 0x1F2FF), (0x2F800, 0x2FA1D)]
    runs = []
    for lo, hi in ranges:
        cps = [c for c in range(lo, hi + 1) if not 0xD800 <= c <= 0xDFFF]
        for i in range(0, len(cps), 24):
            runs.append("".join(chr(c) for c in cps[i:i + 24]))
    return runs


# Characters that form clusters in many ways: bases of one to four bytes, combining and spacing
# marks, prepended marks, Hangul jamo, emoji with modifiers and joiners, regional indicators,
# line breaks and controls, and characters the table maps.
CLUSTER_PARTS = [
    "a", "e", "A", "x", " ", "1", "\u00e9", "\uff21", "\uff48", "\ufb01", "\uff76", "\u2460",
    "\u1100", "\u1161", "\u11a8", "\uac00", "\r", "\n", "\t", "\0", "\U0001F1EF", "\U0001F1F5",
    "\U0001F44D", "\U0001F3FD", "\u200d", "\ufe0f", "\u0301", "\u0308", "\u0327", "\u20d0",
    "\u0903", "\u0600", "\u00a0", "\u3000", "\uff9e", "\uff9f", "\u1160", "\u034f", "\u0345",
    "\u200b", "\u00ad", "\u0915", "\u094d", "\u05b4", "\u0e33", "\u2126", "\u3099",
]


def random_clusters(count, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(CLUSTER_PARTS) for _ in range(rng.randint(1, 8)))
            for _ in range(count)]


def fixture_texts(tokenizer, count, seed):
    """Random texts from a fixture's own pieces, mixed with spaces and other characters."""
    rng = random.Random(seed)
    added = [t["content"] for t in tokenizer["added_tokens"]]
    pieces = [p for p, _ in tokenizer["model"]["vocab"] if p and p not in added]
    extras = [" ", "  ", ".", ",", "!", "?", "1", "\u00e9", "\uff21", "\u3000", "\u2026",
              "\U0001F600", "\u00a0", "\t", "\n", "x", "\u4e00", "\u3042"]
    texts = []
    while len(texts) < count:
        parts = []
        for _ in range(rng.randint(1, 12)):
            parts.append(rng.choice(pieces).replace("\u2581", " ") if rng.random() < 0.75
                         else rng.choice(extras))
        text = "".join(parts)
        if not any(a in text for a in added):
            texts.append(text)
    return texts


def fixture_ids(oracle, shared):
    """Ids of whole texts through the XLM-R-style fixtures (without special tokens)."""
    out = {}
    for i, name in enumerate(["xlmr-style-en1k-precompiled-only", "xlmr-style-ja8k"]):
        path = os.path.join(shared, "fixtures", "tokenizers", name + ".json")
        text = open(path).read()
        texts = fixture_texts(json.loads(text), 400, 100 + i)
        res, err = run_oracle(oracle, text, texts)
        if err:
            sys.exit("oracle failed on %s: %s" % (name, err))
        out[name] = [{"text": t, "ids": ids} for t, (_, ids) in zip(texts, res)]
    return out


def unigram_cases(oracle):
    def model(vocab, unk_id=0, byte_fallback=False):
        return {"type": "Unigram", "unk_id": unk_id, "vocab": vocab, "byte_fallback": byte_fallback}

    ties = [["<unk>", 0.0], ["a", -1.0], ["b", -2.0], ["ab", -3.0], ["c", -1.0], ["bc", -3.0],
            ["x", -5.0], ["x", -6.0], ["<0xE2>", -1.0], ["<0x98>", -1.0], ["<0x83>", -1.0],
            ["\u2581", -0.5], ["\u2581ab", -2.0], ["\u00e9", -4.0], ["\u00e9t\u00e9", -7.5],
            ["t", -3.25], ["", -1.0]]
    words = ["\u2581the", "\u2581a", "\u2581an", "\u2581and", "\u2581to", "\u2581token", "iz",
             "ize", "izer", "s", "\u2581un", "igram", "gram", "\u2581", "t", "h", "e", "o", "k",
             "n", "i", "z", "r", "a", "d", "u", "g", "m", "\u2581tok", "en", "\u2581th", "er",
             "\u65e5", "\u672c", "\u65e5\u672c", "\u8a9e", "\u65e5\u672c\u8a9e", "\u3002"]
    # Scores as a trained model writes them: single precision values, widened.
    scored = [["<unk>", 0.0]] + [
        [w, float(struct.unpack("<f", struct.pack("<f", -1.0 - 0.37 * i - 0.011 * len(w)))[0])]
        for i, w in enumerate(words)]
    fallback = [["<unk>", 0.0]] + [["<0x%02X>" % b, -8.0] for b in range(256)] + [
        ["a", -1.0], ["b", -1.5], ["ab", -2.0], ["<0xc3>", -0.1]]
    partial = [["<unk>", 0.0], ["<0xE2>", -1.0], ["<0x98>", -1.0], ["<0x83>", -1.0],
               ["a", -1.0]]
    # With positive scores unknown runs can beat a real piece; the fused run is then looked up.
    positive = [["<unk>", 100.0], ["\u2603\u2603", 100.0], ["z", 100.0]]
    # The reference reader takes a score's shortest digits as an integer and divides out the power
    # of ten, which for "ab" gives -3.991289615631103 where the nearest double to its text is
    # -3.9912896156311035: there "ab" ties with a + b and the longer piece wins.
    rounding = [["<unk>", 0.0], ["a", -1.0], ["b", -2.991289615631103], ["ab", -3.9912896156311035]]
    no_unk = [["a", -1.0], ["b", -1.0], ["ab", -1.0]]

    sets = [
        ("ties_duplicates_unknowns", model(ties),
         ["ab", "abc", "xx", "\u2603a\u2603\u2603", "a<unk>\u2603", "\u00e9", "<0xE2>",
          "\u2581ab", "\u2581abc\u2581", "\u00e9t\u00e9t", "tt\u00e9", "\u2603", "q\u2603q", "",
          "a\u2603b\u2603\u2603c"]),
        ("scored_words", model(scored),
         ["\u2581the", "\u2581tokenizer", "\u2581tokenizers", "\u2581unigram", "\u2581an\u2581and",
          "\u65e5\u672c\u8a9e\u3002", "\u65e5\u672c\u306e\u8a9e", "\u2581thee", "xyz",
          "\u2581the\U0001F600\U0001F600er", "\u2581tokenizerize"]),
        ("byte_fallback", model(fallback, byte_fallback=True),
         ["ab", "a\u00e9b", "\u2603", "\U0001F600", "a\u2603\u2603b", "\u00c3", "abc",
          "a<unk>\u2603", "<unk>"]),
        ("byte_fallback_partial", model(partial, byte_fallback=True),
         ["\u2603", "\u2603\u00e9", "\u00e9\u2603", "a\u2603\u2603a"]),
        ("byte_fallback_off", model(partial, byte_fallback=False), ["\u2603", "a\u2603"]),
        ("positive_scores", model(positive), ["\u2603\u2603", "\u2603\u2603\u2603", "z\u2603\u2603"]),
        ("reader_rounding", model(rounding), ["ab", "abab"]),
        ("no_unk_id", model(no_unk, unk_id=None), ["ab", "abba", "ba"]),
    ]
    # Random vocabularies over a few characters, and random texts over those and some others.
    for seed, byte_fallback in [(11, False), (12, True), (13, False)]:
        rng = random.Random(seed)
        chars = ["a", "b", "c", "\u00e9", "\u2603", "\u2581"]
        vocab = [["<unk>", 0.0]]
        for _ in range(45):
            piece = "".join(rng.choice(chars) for _ in range(rng.randint(1, 4)))
            score = struct.unpack("<f", struct.pack("<f", -rng.uniform(0.5, 12.0)))[0]
            vocab.append([piece, score])
        if byte_fallback:
            vocab += [["<0x%02X>" % b, -9.0] for b in (0xC3, 0xA9, 0xE2, 0x98, 0x83, 0x64)]
        texts = ["".join(rng.choice(chars + ["d", "\u00c3"]) for _ in range(rng.randint(1, 14)))
                 for _ in range(250)]
        sets.append(("random_%d" % seed, model(vocab, byte_fallback=byte_fallback), texts))

    out = []
    for name, m, texts in sets:
        res, err = run_oracle(oracle, json.dumps(tokenizer_json(None, m)), texts)
        if err:
            sys.exit("oracle failed on %s: %s" % (name, err))
        model_text = json.dumps(m, ensure_ascii=False)
        out.append({"name": name, "_model_text": model_text,
                    "cases": [{"text": t, "ids": ids} for t, (_, ids) in zip(texts, res)]})
    # Unknown characters without an unknown id: the reference fails the whole text.
    err_model = json.dumps(tokenizer_json(None, model(no_unk, unk_id=None)))
    _, err = run_oracle(oracle, err_model, ["abc"])
    assert err and "unk_id" in err, err
    return out


def write_unigram(path, sets):
    """One set per block: its model on one line (score texts kept as written), one case a line."""
    blocks = []
    for s in sets:
        cases = ",\n  ".join(json.dumps(c, ensure_ascii=False) for c in s["cases"])
        blocks.append(' {"name": %s,\n  "model": %s,\n  "cases": [\n  %s]}'
                      % (json.dumps(s["name"]), s["_model_text"], cases))
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(blocks) + "\n]\n")


def write_lines(path, items):
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(i, ensure_ascii=False) for i in items) + "\n]\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    oracle = sys.argv[1]
    shared = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "..", "shared")
    os.makedirs(DATA, exist_ok=True)

    small = build_charsmap(SMALL_RULES)
    cases = ",\n  ".join(
        json.dumps({"text": t, "normalized": n}, ensure_ascii=False)
        for t, n in zip(SMALL_TEXTS, normalized_forms(oracle, small, SMALL_TEXTS)))
    with open(os.path.join(DATA, "precompiled_small.json"), "w") as f:
        f.write('{"charsmap": "%s",\n "cases": [\n  %s]}\n' % (small, cases))

    blob = open(os.path.join(shared, "fixtures", "tokenizers", "precompiled-charsmap-nmt-nfkc.bin"),
                "rb").read()
    texts = NMT_TEXTS + code_point_runs() + random_clusters(1500, 1)
    forms = normalized_forms(oracle, base64.b64encode(blob).decode(), texts)
    write_lines(os.path.join(DATA, "precompiled_nmt_nfkc.json"),
                [{"text": t, "normalized": n} for t, n in zip(texts, forms)])

    write_unigram(os.path.join(DATA, "unigram_cases.json"), unigram_cases(oracle))

    ids = fixture_ids(oracle, shared)
    with open(os.path.join(DATA, "unigram_xlmr_fixtures.json"), "w") as f:
        f.write("{\n" + ",\n".join(
            '%s: [\n%s]' % (json.dumps(name), ",\n".join(json.dumps(c, ensure_ascii=False)
                                                          for c in cases))
            for name, cases in ids.items()) + "\n}\n")


if __name__ == "__main__":
    main()
