#!/usr/bin/python3
"""Writes the tokenizer engine's own small test definitions and their cases.

Each definition isolates one component. Most use a character-level WordPiece model whose ids
show the text that reaches the model and where pieces start: every character c has the id of c
at the start of a piece and another id for "##c" inside one. The reference encoder then gives
the golden output (tools/tokenizer_golden.sh).

Usage: tools/tokenizer_fixtures.py OUT_DIR            the component definitions and cases
       tools/tokenizer_fixtures.py OUT_DIR --probes   the character-class probes
"""
import json
import sys
import unicodedata
from pathlib import Path

CASES = [
    "Hello, World! How are you?",
    "  leading and trailing  ",
    "tabs\tand\nnew\r\nlines\u000b\u000c\u0085end",
    "Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m e\u0301 A\u030a",
    "\u0130stanbul \u00df STRASSE \u03a3\u03b9\u03c3\u03c5\u03c6\u03bf\u03c2",
    "\uff21\uff22\uff23 \u2460 \ufb01 \u2163 \u00bd x\u00b2",
    "\u751f\u6d3b\u7684\u771f\u8c1b ah\u535a\u63a8zz \ud55c\uad6d\uc5b4",
    "ctrl\u0000nul\ufffdrepl\u00adsoft\u200bzw\u200dzwj\u2028ls\u2029ps",
    "digits 12345 and \u0663\u0664 and 7x8",
    "punct: a.b,c;d!e?f (g) [h] {i} \u00bfj\u00a1 \u201ck\u201d \u2014 \u2026",
    "sym $5 +6 <7> =8 ^9 `0 |1 ~2 \u20ac3 \u00a94",
    "\u2581already \u2581 marked",
    "under_score and-dash and--double",
    "a\u0300\u0301\u0302 \u0301lone combining",
    "\U0001F600 emoji \U0001F44D\U0001F3FB \U0001FAE0 \U000E0001",
    "unassigned \u0378 \U0003FFFF private \ue000",
    "",
    " ",
    "[CLS] special [SEP] tokens [MASK] here",
    "x[MASK]y and [mask] and  [MASK]  spaced",
    "<s>hi</s> <s> hi </s>",
    "<t>inside<t> word<t>word <t>",
    "lowerUPPERMixed",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "low lower newest widest",
    "the quick brown fox jumps over the lazy dog " * 12,
    {"a": "what is it?", "b": "It is a test."},
    {"a": "", "b": "second only"},
    {"a": "first only", "b": ""},
    {"a": "one two three four five six seven eight nine ten eleven twelve",
     "b": "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi"},
    {"a": "short", "b": "a much longer second sequence that keeps going and going on"},
]


def chars_of_cases():
    seen = set()
    for c in CASES:
        for text in ([c] if isinstance(c, str) else [c["a"], c["b"]]):
            for form in ("NFC", "NFD", "NFKC", "NFKD"):
                for variant in (text, text.lower(), text.upper()):
                    seen.update(unicodedata.normalize(form, variant))
    seen.update(" \u2581\u0120\u0307")
    seen.update(chr(c) for c in range(0x20, 0x7F))
    return sorted(seen)


def char_vocab():
    vocab = {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "[PAD]": 3, "[MASK]": 4}
    for ch in chars_of_cases():
        vocab.setdefault(ch, len(vocab))
        vocab.setdefault("##" + ch, len(vocab))
    return vocab


CHAR_VOCAB = char_vocab()


def char_model():
    return {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 1000, "vocab": CHAR_VOCAB}


def special(content, id, **flags):
    token = {"id": id, "content": content, "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True}
    token.update(flags)
    return token


SPECIALS = [special("[UNK]", 0), special("[CLS]", 1), special("[SEP]", 2), special("[PAD]", 3),
            special("[MASK]", 4)]


def definition(normalizer=None, pre_tokenizer=None, model=None, post_processor=None,
               added_tokens=None, truncation=None, padding=None):
    return {"version": "1.0", "truncation": truncation, "padding": padding,
            "added_tokens": SPECIALS if added_tokens is None else added_tokens,
            "normalizer": normalizer, "pre_tokenizer": pre_tokenizer,
            "model": model or char_model(), "post_processor": post_processor, "decoder": None}


def bpe_model(**options):
    vocab = {"<unk>": 0}
    for ch in "abcdefghijklmnopqrstuvwxyz ?.,!":
        vocab[ch] = len(vocab)
    merges = [("l", "o"), ("lo", "w"), ("e", "r"), ("low", "er"), ("n", "e"), ("ne", "w"),
              ("e", "s"), ("es", "t"), ("w", "i"), ("wi", "d"), ("new", "est"), ("t", "h"),
              ("th", "e")]
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    model = {"type": "BPE", "dropout": None, "unk_token": "<unk>",
             "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": False,
             "byte_fallback": False, "ignore_merges": False, "vocab": vocab,
             "merges": [f"{a} {b}" for a, b in merges]}
    model.update(options)
    return model


def bpe_affixed(prefix=None, suffix=None):
    """A BPE model whose characters carry a continuing prefix or an end-of-word suffix."""
    vocab = {"<unk>": 0}
    letters = "abcdefghijklmnopqrstuvwxyz"
    for ch in letters:
        vocab[ch] = len(vocab)
        if prefix:
            vocab[prefix + ch] = len(vocab)
        if suffix:
            vocab[ch + suffix] = len(vocab)
    merges = []
    if prefix:
        pairs = [("l", prefix + "o"), ("lo", prefix + "w"), ("t", prefix + "h"),
                 (prefix + "e", prefix + "r")]
        for a, b in pairs:
            vocab.setdefault(a + b[len(prefix):], len(vocab))
        vocab.setdefault(prefix + "er", len(vocab))
        merges = pairs
    if suffix:
        pairs = [("l", "o"), ("lo", "w" + suffix), ("e", "r" + suffix), ("t", "h"),
                 ("th", "e" + suffix)]
        for a, b in pairs:
            vocab.setdefault(a + b, len(vocab))
        merges = pairs
    return bpe_model(vocab=vocab, merges=[[a, b] for a, b in merges],
                     continuing_subword_prefix=prefix, end_of_word_suffix=suffix)


def byte_fallback_model(fuse):
    vocab = {"<unk>": 0}
    for b in range(256):
        if b not in (0xF0, 0x9F):  # two bytes left out: characters using them fall to <unk>
            vocab[f"<0x{b:02X}>"] = len(vocab)
    for ch in "abcdefghijklmnopqrstuvwxyz":
        vocab[ch] = len(vocab)
    vocab["ab"] = len(vocab)
    return bpe_model(vocab=vocab, merges=["a b"], byte_fallback=True, fuse_unk=fuse)


def byte_level_vocab(extra):
    chars = ([chr(x) for x in range(33, 127)] + [chr(x) for x in range(161, 173)] +
             [chr(x) for x in range(174, 256)] + [chr(x) for x in range(256, 324)])
    vocab = {c: i for i, c in enumerate(chars)}
    for token in extra:
        vocab[token] = len(vocab)
    return vocab


def word_level():
    words = ["hello", ",", "world", "!", "how", "are", "you", "?", "the", "quick", "fox"]
    return {"type": "WordLevel", "vocab": {**{w: i + 1 for i, w in enumerate(words)}, "<unk>": 0},
            "unk_token": "<unk>"}


BERT_TEMPLATE = {
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
             {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
             {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}},
}

WS = {"type": "WhitespaceSplit"}


def split(pattern, behavior, invert=False, kind="Regex"):
    return {"type": "Split", "pattern": {kind: pattern}, "behavior": behavior, "invert": invert}


DEFINITIONS = {
    # Normalizers, each alone: the ids spell the normalized text.
    "norm-bert-default": definition({"type": "BertNormalizer", "clean_text": True,
                                     "handle_chinese_chars": True, "strip_accents": None,
                                     "lowercase": True}),
    "norm-bert-keep-accents": definition({"type": "BertNormalizer", "clean_text": True,
                                          "handle_chinese_chars": False, "strip_accents": False,
                                          "lowercase": True}),
    "norm-bert-strip-no-lower": definition({"type": "BertNormalizer", "clean_text": False,
                                            "handle_chinese_chars": True, "strip_accents": True,
                                            "lowercase": False}),
    "norm-nfc": definition({"type": "NFC"}),
    "norm-nfd": definition({"type": "NFD"}),
    "norm-nfkc": definition({"type": "NFKC"}),
    "norm-nfkd": definition({"type": "NFKD"}),
    "norm-lowercase": definition({"type": "Lowercase"}),
    "norm-strip": definition({"type": "Strip", "strip_left": True, "strip_right": True}),
    "norm-strip-left": definition({"type": "Strip", "strip_left": True, "strip_right": False}),
    "norm-strip-accents": definition({"type": "Sequence", "normalizers": [
        {"type": "NFD"}, {"type": "StripAccents"}]}),
    "norm-replace-literal": definition({"type": "Replace", "pattern": {"String": "an"},
                                        "content": "[*]"}),
    "norm-replace-regex": definition({"type": "Replace", "pattern": {"Regex": "\\s+"},
                                      "content": "_"}),
    "norm-replace-empty-match": definition({"type": "Replace", "pattern": {"Regex": "x*"},
                                            "content": "-"}),
    "norm-prepend": definition({"type": "Prepend", "prepend": "\u2581"}),
    "norm-nmt": definition({"type": "Nmt"}),
    "norm-sequence": definition({"type": "Sequence", "normalizers": [
        {"type": "NFKD"}, {"type": "Lowercase"}, {"type": "Strip", "strip_left": True,
                                                  "strip_right": True}]}),
    # Pre-tokenizers, each alone: plain ids start pieces, "##" ids continue them.
    "pre-bert": definition(pre_tokenizer={"type": "BertPreTokenizer"}),
    "pre-whitespace": definition(pre_tokenizer={"type": "Whitespace"}),
    "pre-whitespace-split": definition(pre_tokenizer=WS),
    "pre-punctuation": definition(pre_tokenizer={"type": "Punctuation", "behavior": "Isolated"}),
    "pre-punctuation-next": definition(pre_tokenizer={"type": "Punctuation",
                                                      "behavior": "MergedWithNext"}),
    "pre-digits": definition(pre_tokenizer={"type": "Digits", "individual_digits": False}),
    "pre-digits-individual": definition(pre_tokenizer={"type": "Digits",
                                                       "individual_digits": True}),
    "pre-metaspace-always": definition(pre_tokenizer={"type": "Metaspace", "replacement": "\u2581",
                                                      "prepend_scheme": "always", "split": True}),
    "pre-metaspace-first": definition(pre_tokenizer={"type": "Metaspace", "replacement": "\u2581",
                                                     "prepend_scheme": "first", "split": True}),
    "pre-metaspace-never-nosplit": definition(pre_tokenizer={
        "type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": False}),
    "pre-metaspace-legacy": definition(pre_tokenizer={"type": "Metaspace", "replacement": "\u2581",
                                                      "add_prefix_space": True}),
    "pre-metaspace-legacy-never": definition(pre_tokenizer={
        "type": "Metaspace", "replacement": "\u2581", "add_prefix_space": False,
        "prepend_scheme": "never"}),
    "pre-split-removed": definition(pre_tokenizer=split("\\s+", "Removed")),
    "pre-split-isolated": definition(pre_tokenizer=split("[aeiou]", "Isolated")),
    "pre-split-previous": definition(pre_tokenizer=split("[,.!?]", "MergedWithPrevious")),
    "pre-split-next": definition(pre_tokenizer=split(" ", "MergedWithNext", kind="String")),
    "pre-split-contiguous": definition(pre_tokenizer=split("[a-z]", "Contiguous")),
    "pre-split-invert": definition(pre_tokenizer=split("\\p{L}+|\\p{N}+", "Removed", invert=True)),
    "pre-split-literal-meta": definition(pre_tokenizer=split("a.b", "Isolated", kind="String")),
    "pre-sequence": definition(pre_tokenizer={"type": "Sequence", "pretokenizers": [
        WS, {"type": "Digits", "individual_digits": True},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
         "split": True}]}),
    # Models.
    "model-wordpiece-unk": definition(model={
        "type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
        "max_input_chars_per_word": 5,
        "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "[PAD]": 3, "[MASK]": 4, "un": 5,
                  "##want": 6, "##ed": 7, "want": 8, "runn": 9, "##ing": 10, ",": 11, "a": 12,
                  "##a": 13, "the": 14, "fox": 15}}, pre_tokenizer={"type": "BertPreTokenizer"},
        normalizer={"type": "Lowercase"}),
    "model-bpe-string-merges": definition(model=bpe_model(), pre_tokenizer=WS,
                                          added_tokens=[special("<unk>", 0)]),
    "model-bpe-pair-merges": definition(
        model=bpe_model(merges=[["l", "o"], ["lo", "w"], ["e", "r"], ["low", "er"]]),
        pre_tokenizer=WS, added_tokens=[]),
    "model-bpe-no-unk": definition(model=bpe_model(unk_token=None), pre_tokenizer=WS,
                                   added_tokens=[]),
    "model-bpe-fuse-unk": definition(model=bpe_model(fuse_unk=True), pre_tokenizer=WS,
                                     added_tokens=[]),
    "model-bpe-ignore-merges": definition(model=bpe_model(ignore_merges=True), pre_tokenizer=WS,
                                          added_tokens=[]),
    "model-bpe-prefix": definition(model=bpe_affixed(prefix="##"), pre_tokenizer=WS,
                                   added_tokens=[]),
    "model-bpe-suffix": definition(model=bpe_affixed(suffix="</w>"), pre_tokenizer=WS,
                                   added_tokens=[]),
    "model-bpe-byte-fallback": definition(model=byte_fallback_model(False), pre_tokenizer=WS,
                                          added_tokens=[]),
    "model-bpe-byte-fallback-fuse": definition(model=byte_fallback_model(True), pre_tokenizer=WS,
                                               added_tokens=[]),
    "model-bytelevel": definition(
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                       "use_regex": True},
        model=bpe_model(unk_token=None, vocab=byte_level_vocab(["\u0120t", "\u0120th", "he",
                                                                "\u0120the"]),
                        merges=["\u0120 t", "\u0120t h", "h e", "\u0120th e"]),
        post_processor={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                        "use_regex": True}, added_tokens=[]),
    "model-bytelevel-noregex": definition(
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                       "use_regex": False},
        model=bpe_model(unk_token=None, vocab=byte_level_vocab([]), merges=[]), added_tokens=[]),
    "model-wordlevel": definition(model=word_level(), pre_tokenizer={"type": "BertPreTokenizer"},
                                  normalizer={"type": "Lowercase"}, added_tokens=[]),
    "model-untyped-bpe": definition(model={k: v for k, v in bpe_model().items() if k != "type"},
                                    pre_tokenizer=WS, added_tokens=[]),
    "model-untyped-wordlevel": definition(
        model={k: v for k, v in word_level().items() if k != "type"},
        pre_tokenizer={"type": "BertPreTokenizer"}, added_tokens=[]),
    # Added tokens.
    "added-flags": definition(
        normalizer={"type": "Lowercase"}, pre_tokenizer=WS,
        added_tokens=SPECIALS[:4] + [
            special("[MASK]", 4, lstrip=True, rstrip=True),
            special("<t>", 999, single_word=True, special=False),
            special("<s>", 5, rstrip=True, special=False),
            special("</s>", 6, lstrip=True, special=True),
            special("HI", 7, normalized=True, special=False),
            special("ALREADY", 8, normalized=False, special=False),
            special("newtoken", 9, normalized=True, special=False),
            special("[CLS]", 77),
            special("", 78)]),
    "added-normalized-special": definition(
        normalizer={"type": "Sequence", "normalizers": [{"type": "Lowercase"},
                                                        {"type": "Prepend", "prepend": "\u2581"}]},
        pre_tokenizer={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
                       "split": True},
        added_tokens=[special("[MASK]", 4, normalized=True), special("[SEP]", 2, normalized=False),
                      special("[CLS]", 1, normalized=True, single_word=True)]),
    # Post-processors.
    "post-template": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE),
    "post-template-multi": definition(pre_tokenizer=WS, post_processor={
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<q>", "type_id": 3}}, {"Sequence": {"id": "A", "type_id": 2}}],
        "pair": [{"Sequence": {"id": "B", "type_id": 5}}, {"SpecialToken": {"id": "<q>", "type_id": 4}},
                 {"Sequence": {"id": "A", "type_id": 6}}],
        "special_tokens": {"<q>": {"id": "<q>", "ids": [2, 1, 2], "tokens": ["a", "b", "c"]}}}),
    "post-bert": definition(pre_tokenizer=WS, post_processor={
        "type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]}),
    "post-roberta": definition(pre_tokenizer=WS, post_processor={
        "type": "RobertaProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1],
        "trim_offsets": True, "add_prefix_space": True}),
    "post-sequence": definition(pre_tokenizer=WS, post_processor={
        "type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
             "use_regex": False}, BERT_TEMPLATE]}),
    "post-none": definition(pre_tokenizer=WS),
    # Truncation and padding as declared.
    "trunc-longest-first": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE, truncation={
        "direction": "Right", "max_length": 12, "strategy": "LongestFirst", "stride": 0}),
    "trunc-longest-first-left": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE,
                                           truncation={"direction": "Left", "max_length": 9,
                                                       "strategy": "LongestFirst", "stride": 2}),
    "trunc-only-first": definition(pre_tokenizer=WS, truncation={
        "direction": "Right", "max_length": 10, "strategy": "OnlyFirst", "stride": 0}),
    "trunc-only-second": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE, truncation={
        "direction": "Right", "max_length": 14, "strategy": "OnlySecond", "stride": 0}),
    "trunc-budget-zero": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE, truncation={
        "direction": "Right", "max_length": 3, "strategy": "LongestFirst", "stride": 0}),
    "pad-fixed": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE, padding={
        "strategy": {"Fixed": 40}, "direction": "Right", "pad_to_multiple_of": None,
        "pad_id": 3, "pad_type_id": 7, "pad_token": "[PAD]"}),
    "pad-batch-multiple-left": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE, padding={
        "strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 16,
        "pad_id": 3, "pad_type_id": 1, "pad_token": "[PAD]"}),
    "trunc-pad-together": definition(pre_tokenizer=WS, post_processor=BERT_TEMPLATE,
                                     truncation={"direction": "Right", "max_length": 20,
                                                 "strategy": "LongestFirst", "stride": 0},
                                     padding={"strategy": "BatchLongest", "direction": "Right",
                                              "pad_to_multiple_of": 8, "pad_id": 3,
                                              "pad_type_id": 0, "pad_token": "[PAD]"}),
}


def main():
    out = Path(sys.argv[1])
    (out / "definitions").mkdir(parents=True, exist_ok=True)
    for name, d in DEFINITIONS.items():
        (out / "definitions" / f"{name}.json").write_text(
            json.dumps(d, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    # All cases, then the singles and the pairs apart for encoding each kind as one batch.
    for file, keep in (("cases.jsonl", lambda c: True),
                       ("cases-single.jsonl", lambda c: isinstance(c, str)),
                       ("cases-pair.jsonl", lambda c: isinstance(c, dict))):
        with open(out / file, "w", encoding="utf-8") as f:
            for c in filter(keep, CASES):
                f.write(json.dumps(c if isinstance(c, dict) else {"a": c}, ensure_ascii=False) + "\n")


if __name__ == "__main__" and "--probes" not in sys.argv:
    main()


# Character-class probes: texts of "x<c>x" words over a wide sample of code points, through
# definitions whose output tells whether <c> was dropped, made a space, split off or kept.
PROBE_VOCAB = {"[UNK]": 0, "x": 1, "##x": 2}


def probe_code_points():
    keep = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        cat = unicodedata.category(chr(cp))
        every = {"L": 100, "S": 20, "Cn": 500, "Co": 2000}.get(cat, {"L": 100, "S": 20}.get(cat[0], 1))
        if cp % every == 0 or cp < 0x3000 and cat[0] not in "L":
            keep.append(cp)
    return keep


def probe_definition(normalizer, pre_tokenizer):
    model = {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 1000, "vocab": PROBE_VOCAB}
    return definition(normalizer, pre_tokenizer, model, added_tokens=[])


PROBES = {
    "probe-bert-normalizer": probe_definition({"type": "BertNormalizer", "clean_text": True,
                                               "handle_chinese_chars": True,
                                               "strip_accents": None, "lowercase": True}, WS),
    "probe-bert-pre-tokenizer": probe_definition(None, {"type": "BertPreTokenizer"}),
    "probe-whitespace": probe_definition(None, {"type": "Whitespace"}),
    "probe-whitespace-split": probe_definition(None, WS),
    "probe-digits": probe_definition(None, {"type": "Sequence", "pretokenizers": [
        WS, {"type": "Digits", "individual_digits": True}]}),
    "probe-punctuation": probe_definition(None, {"type": "Sequence", "pretokenizers": [
        WS, {"type": "Punctuation", "behavior": "Isolated"}]}),
    "probe-strip-accents": probe_definition({"type": "StripAccents"}, WS),
}


def write_probes(out):
    (out / "definitions").mkdir(parents=True, exist_ok=True)
    for name, d in PROBES.items():
        (out / "definitions" / f"{name}.json").write_text(
            json.dumps(d, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    cps = probe_code_points()
    with open(out / "cases.jsonl", "w", encoding="utf-8") as f:
        for i in range(0, len(cps), 100):
            text = " ".join("x" + chr(c) + "x" for c in cps[i:i + 100])
            f.write(json.dumps({"a": text}, ensure_ascii=False) + "\n")


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[2] == "--probes":
    write_probes(Path(sys.argv[1]))
