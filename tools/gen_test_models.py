#!/usr/bin/python3
"""Random-weight ONNX models of the architectures the daemon serves, for tests and benchmarks.

  gen_test_models.py --tiny OUTDIR       tiny models (hidden 32, 2 layers) plus expected outputs
  gen_test_models.py --real OUTDIR       the real shapes, fp32 and int8, for benchmarks
  gen_test_models.py --tokenizer FILE    a minimal BERT-style WordPiece tokenizer.json

Both model modes lay OUTDIR out as a models directory the daemon can use:

  bge-small/{model.onnx, model.int8.onnx, tokenizer.json}
  bge-base/{model.onnx, model.int8.onnx, tokenizer.json}
  bge-reranker-base/{model.onnx, tokenizer.json}

--tiny adds variants/ (other input and output layouts) and, beside every tiny model, a file
`<model>.expected.txt` holding a fixed input and the output that a numpy re-implementation of the
graph computes for it (format below). It also writes probes/: weightless graphs whose outputs are
computed from their inputs (described at PROBES), so a test can read back what it fed.

The tokenizer.json files are the project's own small vocabularies, so every id they give is inside
the models' vocabularies: WordPiece for the BERT-like models, Unigram for the cross-encoder. The
tiny cross-encoder has a vocabulary of 8192 instead of XLM-R's 250002; that covers every id of the
XLM-R- and ALBERT-style Unigram fixtures (the largest, xlmr-style-ja8k, ends at 8001).

Weights come from a seeded generator, so a run gives the same files every time. A file is skipped
when it exists and was written by this very script (its sha256 is kept in OUTDIR/.generator); files
are written to a temporary name and renamed, so an interrupted run leaves no half file.

Expected-output format: whitespace-separated tokens, one block per tensor:
  tensor input|output NAME RANK DIM... VALUE...
with the values in row-major order (integers for inputs, floats for outputs).
"""

import argparse
import dataclasses
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # LayerNormalization


@dataclasses.dataclass(frozen=True)
class Arch:
    vocab: int
    hidden: int
    layers: int
    heads: int
    intermediate: int
    positions: int
    type_vocab: int = 2
    # Inputs and outputs.
    token_type_ids: bool = True
    output: str = "last_hidden_state"  # or "embeddings" ([batch, hidden]) or any other name
    # Cross-encoder head: number of labels, 0 for a plain encoder.
    labels: int = 0
    # XLM-R numbers positions from padding_idx + 1 = 2.
    position_offset: int = 0
    int8: bool = False
    seed: int = 0


TINY_BERT = Arch(vocab=30522, hidden=32, layers=2, heads=4, intermediate=64, positions=512)
TINY_XLMR = Arch(vocab=8192, hidden=32, layers=2, heads=4, intermediate=64, positions=514,
                 type_vocab=1, token_type_ids=False, output="logits", labels=1, position_offset=2)
REAL_SMALL = Arch(vocab=30522, hidden=384, layers=12, heads=12, intermediate=1536, positions=512)
REAL_BASE = Arch(vocab=30522, hidden=768, layers=12, heads=12, intermediate=3072, positions=512)
REAL_XLMR = Arch(vocab=250002, hidden=768, layers=12, heads=12, intermediate=3072, positions=514,
                 type_vocab=1, token_type_ids=False, output="logits", labels=1, position_offset=2)


def tiny_models():
    """(relative path, arch) of every tiny model."""
    small = dataclasses.replace(TINY_BERT, seed=1)
    base = dataclasses.replace(TINY_BERT, seed=2)
    rerank = dataclasses.replace(TINY_XLMR, seed=3)
    return [
        ("bge-small/model.onnx", small),
        ("bge-small/model.int8.onnx", dataclasses.replace(small, int8=True)),
        ("bge-base/model.onnx", base),
        ("bge-base/model.int8.onnx", dataclasses.replace(base, int8=True)),
        ("bge-reranker-base/model.onnx", rerank),
        ("variants/embeddings.onnx", dataclasses.replace(small, output="embeddings")),
        ("variants/no-token-types.onnx", dataclasses.replace(small, token_type_ids=False)),
        ("variants/sentence-vector.onnx", dataclasses.replace(small, output="sentence_vector")),
        ("variants/reranker-logits2.onnx", dataclasses.replace(rerank, labels=2)),
    ]


def real_models():
    return [
        ("bge-small/model.onnx", dataclasses.replace(REAL_SMALL, seed=11)),
        ("bge-small/model.int8.onnx", dataclasses.replace(REAL_SMALL, seed=11, int8=True)),
        ("bge-base/model.onnx", dataclasses.replace(REAL_BASE, seed=12)),
        ("bge-base/model.int8.onnx", dataclasses.replace(REAL_BASE, seed=12, int8=True)),
        ("bge-reranker-base/model.onnx", dataclasses.replace(REAL_XLMR, seed=13)),
    ]


# ---------------------------------------------------------------------------------------------
# Weights


def make_weights(a: Arch):
    rng = np.random.default_rng(a.seed)

    def normal(*shape, std=0.05):
        return (rng.standard_normal(shape, dtype=np.float32) * np.float32(std)).astype(np.float32)

    def ln():
        return (1.0 + normal(a.hidden, std=0.02)), normal(a.hidden, std=0.02)

    w = {
        "word": normal(a.vocab, a.hidden, std=0.5),
        "pos": normal(a.positions, a.hidden, std=0.5),
        "type": normal(a.type_vocab, a.hidden, std=0.5),
        "emb_ln": ln(),
        "layers": [],
    }
    for _ in range(a.layers):
        w["layers"].append({
            "q": (normal(a.hidden, a.hidden), normal(a.hidden, std=0.02)),
            "k": (normal(a.hidden, a.hidden), normal(a.hidden, std=0.02)),
            "v": (normal(a.hidden, a.hidden), normal(a.hidden, std=0.02)),
            "o": (normal(a.hidden, a.hidden), normal(a.hidden, std=0.02)),
            "ln1": ln(),
            "ff1": (normal(a.hidden, a.intermediate), normal(a.intermediate, std=0.02)),
            "ff2": (normal(a.intermediate, a.hidden), normal(a.hidden, std=0.02)),
            "ln2": ln(),
        })
    if a.labels:
        w["head_dense"] = (normal(a.hidden, a.hidden, std=0.2), normal(a.hidden, std=0.02))
        w["head_out"] = (normal(a.hidden, a.labels, std=0.5), normal(a.labels, std=0.02))
    return w


def quantize_weight(wt):
    """Symmetric per-tensor int8, as a dynamic quantiser stores a weight."""
    scale = np.float32(max(float(np.abs(wt).max()), 1e-8) / 127.0)
    q = np.clip(np.rint(wt / scale), -127, 127).astype(np.int8)
    return q, scale


# ---------------------------------------------------------------------------------------------
# Graph


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, hint, array):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, op_type, inputs, n_out=1, hint=None, **attrs):
        outs = [self.name(hint or op_type.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def linear(self, x, wb, int8):
        wt, b = wb
        if int8:
            q, scale = quantize_weight(wt)
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], n_out=3)
            s = self.op("Mul", [xs, self.const("w_scale", scale)])
            yi = self.op("MatMulInteger", [xq, self.const("w_q", q), xz, self.const("w_zp", np.int8(0))])
            yf = self.op("Cast", [yi], to=TensorProto.FLOAT)
            y = self.op("Mul", [yf, s])
        else:
            y = self.op("MatMul", [x, self.const("w", wt)])
        return self.op("Add", [y, self.const("b", b)])

    def layer_norm(self, x, gb):
        g, b = gb
        return self.op("LayerNormalization", [x, self.const("ln_g", g), self.const("ln_b", b)],
                       axis=-1, epsilon=1e-12)


def build_model(a: Arch, w) -> onnx.ModelProto:
    g = Graph()
    dh = a.hidden // a.heads
    i64 = lambda v: g.const("i64", np.array(v, dtype=np.int64))
    f32 = lambda v: g.const("f32", np.array(v, dtype=np.float32))

    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])]
    if a.token_type_ids:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64,
                                                    ["batch", "sequence"]))

    # Embeddings: word + position + token type, then LayerNorm.
    x = g.op("Gather", [g.const("word_embeddings", w["word"]), "input_ids"])
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), i64(1)], axis=0)
    pos = g.op("Range", [i64(a.position_offset), g.op("Add", [seq, i64(a.position_offset)]), i64(1)])
    x = g.op("Add", [x, g.op("Gather", [g.const("position_embeddings", w["pos"]), pos])])
    if a.token_type_ids:
        x = g.op("Add", [x, g.op("Gather", [g.const("token_type_embeddings", w["type"]), "token_type_ids"])])
    else:
        x = g.op("Add", [x, g.const("token_type_row0", w["type"][0])])
    x = g.layer_norm(x, w["emb_ln"])

    # Additive mask [batch, 1, 1, sequence].
    m = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    m = g.op("Mul", [g.op("Sub", [f32(1.0), m]), f32(-10000.0)])
    mask = g.op("Unsqueeze", [m, i64([1, 2])])

    split_shape = i64([0, 0, a.heads, dh])
    merge_shape = i64([0, 0, a.hidden])
    for lw in w["layers"]:
        def heads(t, perm):
            return g.op("Transpose", [g.op("Reshape", [t, split_shape])], perm=perm)
        q = heads(g.linear(x, lw["q"], a.int8), [0, 2, 1, 3])
        k = heads(g.linear(x, lw["k"], a.int8), [0, 2, 3, 1])
        v = heads(g.linear(x, lw["v"], a.int8), [0, 2, 1, 3])
        scores = g.op("Div", [g.op("MatMul", [q, k]), f32(np.sqrt(dh))])
        probs = g.op("Softmax", [g.op("Add", [scores, mask])], axis=-1)
        ctx = g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        ctx = g.op("Reshape", [ctx, merge_shape])
        x = g.layer_norm(g.op("Add", [x, g.linear(ctx, lw["o"], a.int8)]), lw["ln1"])
        h = g.linear(x, lw["ff1"], a.int8)
        # GELU: 0.5 * h * (1 + erf(h / sqrt(2)))
        erf = g.op("Erf", [g.op("Div", [h, f32(np.sqrt(2.0))])])
        h = g.op("Mul", [g.op("Mul", [h, f32(0.5)]), g.op("Add", [erf, f32(1.0)])])
        x = g.layer_norm(g.op("Add", [x, g.linear(h, lw["ff2"], a.int8)]), lw["ln2"])

    if a.labels:
        cls = g.op("Gather", [x, i64(0)], axis=1)
        hd = g.op("Tanh", [g.linear(cls, w["head_dense"], a.int8)])
        out = g.linear(hd, w["head_out"], a.int8)
        out_info = helper.make_tensor_value_info(a.output, TensorProto.FLOAT, ["batch", a.labels])
    elif a.output == "embeddings":
        out = g.op("Gather", [x, i64(0)], axis=1)
        out_info = helper.make_tensor_value_info(a.output, TensorProto.FLOAT, ["batch", a.hidden])
    else:
        out = x
        out_info = helper.make_tensor_value_info(a.output, TensorProto.FLOAT,
                                                 ["batch", "sequence", a.hidden])
    g.nodes.append(helper.make_node("Identity", [out], [a.output]))

    graph = helper.make_graph(g.nodes, "encoder", inputs, [out_info], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tavo gen_test_models")
    model.ir_version = 8
    return model


# ---------------------------------------------------------------------------------------------
# numpy reference of the same graph


def np_dynamic_quantize(x):
    x_min = np.float32(min(0.0, float(x.min())))
    x_max = np.float32(max(0.0, float(x.max())))
    scale = np.float32((x_max - x_min) / np.float32(255.0))
    if scale == 0:
        return np.zeros(x.shape, np.int32), np.float32(0), 0
    zp = int(np.clip(np.rint(np.float32(0) - x_min / scale), 0, 255))
    q = np.clip(np.rint(x / scale) + zp, 0, 255).astype(np.int32)
    return q, scale, zp


def np_linear(x, wb, int8):
    wt, b = wb
    if int8:
        q, ws = quantize_weight(wt)
        xq, xs, xz = np_dynamic_quantize(x)
        y = np.matmul(xq - xz, q.astype(np.int32)).astype(np.float32) * np.float32(xs * ws)
    else:
        y = np.matmul(x, wt)
    return (y + b).astype(np.float32)


def np_layer_norm(x, gb):
    g, b = gb
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return ((x - mean) / np.sqrt(var + 1e-12) * g + b).astype(np.float32)


def np_erf(x):
    from math import erf
    return np.vectorize(erf, otypes=[np.float64])(x.astype(np.float64)).astype(np.float32)


def reference(a: Arch, w, ids, mask, types):
    bsz, seq = ids.shape
    dh = a.hidden // a.heads
    x = w["word"][ids] + w["pos"][np.arange(seq) + a.position_offset][None]
    x = x + (w["type"][types] if a.token_type_ids else w["type"][0])
    x = np_layer_norm(x.astype(np.float32), w["emb_ln"])
    add_mask = ((1.0 - mask.astype(np.float32)) * -10000.0)[:, None, None, :]
    for lw in w["layers"]:
        def heads(t):
            return t.reshape(bsz, seq, a.heads, dh).transpose(0, 2, 1, 3)
        q = heads(np_linear(x, lw["q"], a.int8))
        k = heads(np_linear(x, lw["k"], a.int8))
        v = heads(np_linear(x, lw["v"], a.int8))
        s = np.matmul(q, k.transpose(0, 1, 3, 2)) / np.float32(np.sqrt(dh)) + add_mask
        p = np.exp(s - s.max(axis=-1, keepdims=True))
        p = p / p.sum(axis=-1, keepdims=True)
        ctx = np.matmul(p, v).transpose(0, 2, 1, 3).reshape(bsz, seq, a.hidden)
        x = np_layer_norm(x + np_linear(ctx, lw["o"], a.int8), lw["ln1"])
        h = np_linear(x, lw["ff1"], a.int8)
        h = h * np.float32(0.5) * (np_erf(h / np.float32(np.sqrt(2.0))) + np.float32(1.0))
        x = np_layer_norm(x + np_linear(h, lw["ff2"], a.int8), lw["ln2"])
    if a.labels:
        hd = np.tanh(np_linear(x[:, 0, :], w["head_dense"], a.int8))
        return np_linear(hd, w["head_out"], a.int8)
    if a.output == "embeddings":
        return x[:, 0, :]
    return x


def fixed_input(a: Arch):
    """Two rows, the first padded, ids inside both tiny vocabularies."""
    if a.labels:
        ids = [[0, 35, 400, 2, 2, 77, 2, 1], [0, 812, 9, 2, 2, 5, 8000, 2]]
        mask = [[1, 1, 1, 1, 1, 1, 1, 0], [1] * 8]
    else:
        ids = [[101, 7592, 2088, 999, 102, 0, 0, 0], [101, 2023, 2003, 1037, 3231, 6251, 1012, 102]]
        mask = [[1, 1, 1, 1, 1, 0, 0, 0], [1] * 8]
    types = [[0] * 8, [0, 0, 0, 0, 1, 1, 1, 1]]
    return (np.array(ids, np.int64), np.array(mask, np.int64), np.array(types, np.int64))


def expected_text(a: Arch, w):
    ids, mask, types = fixed_input(a)
    out = reference(a, w, ids, mask, types)
    blocks = [("input", "input_ids", ids), ("input", "attention_mask", mask)]
    if a.token_type_ids:
        blocks.append(("input", "token_type_ids", types))
    blocks.append(("output", a.output, out))
    lines = []
    for kind, name, arr in blocks:
        head = f"tensor {kind} {name} {arr.ndim} " + " ".join(str(d) for d in arr.shape)
        fmt = (lambda v: str(int(v))) if arr.dtype.kind == "i" else (lambda v: f"{float(v):.9g}")
        lines.append(head)
        lines.append(" ".join(fmt(v) for v in arr.reshape(-1)))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------
# Tokenizers


SPECIAL_FLAGS = {"single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
                 "special": True}

WORDS = ("the of and to a in is it you that he was for on are with as i his they be at one have "
         "this from or had by hot word but what some we can out other were all there when up use "
         "your how said an each she which do their time if will way about many then them write "
         "would like so these her long make thing see him two has look more day could go come did "
         "number sound no most people my over know water than call first who may down side been "
         "now find hello world test sentence query document model embedding rerank search text "
         "quick brown fox jumps lazy dog cat fast best quality balanced small base").split()


def wordpiece_vocab():
    vocab = ["[PAD]"] + [f"[unused{i}]" for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    chars = [chr(c) for c in range(33, 127) if not chr(c).isupper()]
    vocab += chars
    vocab += ["##" + c for c in chars if c.isalnum()]
    vocab += WORDS + ["##s", "##ing", "##ed", "##er", "##ly"]
    vocab = list(dict.fromkeys(vocab))  # first occurrence wins; ids stay dense
    return {tok: i for i, tok in enumerate(vocab)}


def wordpiece_tokenizer():
    vocab = wordpiece_vocab()
    specials = {"[PAD]": 0, "[UNK]": 100, "[CLS]": 101, "[SEP]": 102, "[MASK]": 103}
    assert all(vocab[t] == i for t, i in specials.items())

    def tok(t, type_id):
        return {"SpecialToken": {"id": t, "type_id": type_id}}

    def seq(s, type_id):
        return {"Sequence": {"id": s, "type_id": type_id}}

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [dict(id=i, content=t, **SPECIAL_FLAGS) for t, i in specials.items()],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [tok("[CLS]", 0), seq("A", 0), tok("[SEP]", 0)],
            "pair": [tok("[CLS]", 0), seq("A", 0), tok("[SEP]", 0), seq("B", 1), tok("[SEP]", 1)],
            "special_tokens": {t: {"id": t, "ids": [specials[t]], "tokens": [t]}
                               for t in ("[CLS]", "[SEP]")},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def unigram_tokenizer():
    specials = ["<s>", "<pad>", "</s>", "<unk>"]
    pieces = [[t, 0.0] for t in specials]
    pieces += [["\u2581" + wd, -5.0 - i * 0.01] for i, wd in enumerate(dict.fromkeys(WORDS))]
    pieces += [["\u2581", -3.0]]
    pieces += [[chr(c), -8.0] for c in range(33, 127)]

    def tok(t):
        return {"SpecialToken": {"id": t, "type_id": 0}}

    def seq(s):
        return {"Sequence": {"id": s, "type_id": 0}}

    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                 "split": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [dict(id=i, content=t, **SPECIAL_FLAGS) for i, t in enumerate(specials)],
        "normalizer": {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        "pre_tokenizer": metaspace,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [tok("<s>"), seq("A"), tok("</s>")],
            "pair": [tok("<s>"), seq("A"), tok("</s>"), tok("</s>"), seq("B"), tok("</s>")],
            "special_tokens": {t: {"id": t, "ids": [specials.index(t)], "tokens": [t]}
                               for t in ("<s>", "</s>")},
        },
        "decoder": metaspace,
        "model": {"type": "Unigram", "unk_id": 3, "vocab": pieces, "byte_fallback": False},
    }


def tokenizer_text(kind):
    t = wordpiece_tokenizer() if kind == "wordpiece" else unigram_tokenizer()
    return json.dumps(t, ensure_ascii=False, indent=1) + "\n"


TOKENIZERS = [("bge-small/tokenizer.json", "wordpiece"), ("bge-base/tokenizer.json", "wordpiece"),
              ("bge-reranker-base/tokenizer.json", "unigram")]


# ---------------------------------------------------------------------------------------------
# Probe models: no weights, outputs made from the inputs


def probe_features(g, with_types):
    """[batch, sequence, 5] floats: per token (id, mask, type id, position, tokens in the row)."""
    i64 = lambda v: g.const("i64", np.array(v, dtype=np.int64))
    col = lambda t: g.op("Unsqueeze", [g.op("Cast", [t], to=TensorProto.FLOAT), i64([2])])
    ids, mask = col("input_ids"), col("attention_mask")
    zeros = g.op("Mul", [ids, g.const("f32", np.array(0.0, np.float32))])
    types = col("token_type_ids") if with_types else zeros
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), i64(1)], axis=0)
    pos = g.op("Cast", [g.op("Range", [i64(0), seq, i64(1)])], to=TensorProto.FLOAT)
    pos = g.op("Add", [g.op("Unsqueeze", [pos, i64([0, 2])]), zeros])
    count = g.op("Add", [g.op("ReduceSum", [mask, i64([1])], keepdims=1), zeros])
    return g.op("Concat", [ids, mask, types, pos, count], axis=2)


def probe_token_count(g):
    """[batch] floats: the tokens of each row (the sum of its mask)."""
    i64 = lambda v: g.const("i64", np.array(v, dtype=np.int64))
    mask = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    return g.op("ReduceSum", [mask, i64([1])], keepdims=0)


def probe_model(with_types, outputs):
    """outputs: (name, element type, symbolic shape, fn(graph) -> value name)."""
    g = Graph()
    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if with_types else [])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in names]
    infos = []
    for name, elem, shape, fn in outputs:
        g.nodes.append(helper.make_node("Identity", [fn(g)], [name]))
        infos.append(helper.make_tensor_value_info(name, elem, shape))
    graph = helper.make_graph(g.nodes, "probe", inputs, infos, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tavo gen_test_models")
    model.ir_version = 8
    return model


def probe_outputs():
    F, I = TensorProto.FLOAT, TensorProto.INT64
    i64 = lambda g, v: g.const("i64", np.array(v, dtype=np.int64))
    feats = lambda tt: lambda g: probe_features(g, tt)
    # Sums over the sequence: [batch, 5], unlike the first token's features.
    summed = lambda g: g.op("ReduceSum", [probe_features(g, True), i64(g, [1])], keepdims=0)
    count = probe_token_count
    count_col = lambda g: g.op("Unsqueeze", [count(g), i64(g, [1])])
    as_int = lambda fn: lambda g: g.op("Cast", [fn(g)], to=I)
    # [count, -count] per pair.
    pair2 = lambda g: g.op("Concat", [count_col(g), g.op("Neg", [count_col(g)])], axis=1)
    first_row = lambda g: g.op("Slice", [count(g), i64(g, [0]), i64(g, [1])])
    three_d = ["batch", "sequence", 5]
    return {
        "features": (True, [("last_hidden_state", F, three_d, feats(True))]),
        "features-no-types": (False, [("last_hidden_state", F, three_d, feats(False))]),
        "features-then-embeddings": (True, [("last_hidden_state", F, three_d, feats(True)),
                                            ("embeddings", F, ["batch", 5], summed)]),
        "sum-then-features": (True, [("token_sums", F, ["batch", 5], summed),
                                     ("last_hidden_state", F, three_d, feats(True))]),
        "first-of-two": (True, [("token_features", F, three_d, feats(True)),
                                ("token_sums", F, ["batch", 5], summed)]),
        "embeddings-rank3": (True, [("embeddings", F, three_d, feats(True))]),
        "hidden-rank2": (True, [("last_hidden_state", F, ["batch", 5], summed)]),
        "hidden-int64": (True, [("last_hidden_state", I, three_d, as_int(feats(True)))]),
        "rerank-count": (True, [("logits", F, ["batch", 1], count_col)]),
        "rerank-first": (False, [("score", F, ["batch", 1], count_col),
                                 ("negated", F, ["batch"], lambda g: g.op("Neg", [count(g)]))]),
        "rerank-int-logits": (False, [("first", F, ["batch"], count),
                                      ("logits", I, ["batch", 1], as_int(count_col))]),
        "rerank-pairs2": (False, [("logits", F, ["batch", 2], pair2)]),
        "rerank-fewer": (False, [("logits", F, [1], first_row)]),
        "rerank-int-only": (False, [("logits", I, ["batch"], as_int(count))]),
        "no-outputs": (True, []),
    }


# probes/NAME.onnx. Feature rows are (id, mask, type id, position, tokens in the row); the rerank
# probes score a pair by its token count.
PROBES = [(f"probes/{name}.onnx", spec) for name, spec in probe_outputs().items()]


# ---------------------------------------------------------------------------------------------
# Output


def write_atomic(path, data: bytes):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def script_digest():
    with open(os.path.abspath(__file__), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def generate(outdir, models, with_expected):
    os.makedirs(outdir, exist_ok=True)
    stamp = os.path.join(outdir, ".generator")
    digest = script_digest()
    current = os.path.exists(stamp) and open(stamp).read().strip() == digest

    def wanted(rel):
        return not (current and os.path.exists(os.path.join(outdir, rel)))

    # A stale stamp is removed first, so an interrupted regeneration is not taken as current.
    if not current and os.path.exists(stamp):
        os.remove(stamp)
    written = 0
    for rel, kind in TOKENIZERS:
        if wanted(rel):
            write_atomic(os.path.join(outdir, rel), tokenizer_text(kind).encode())
            written += 1
    for rel, arch in models:
        exp_rel = rel + ".expected.txt"
        need_model = wanted(rel)
        need_exp = with_expected and wanted(exp_rel)
        if not (need_model or need_exp):
            continue
        w = make_weights(arch)
        if need_model:
            model = build_model(arch, w)
            onnx.checker.check_model(model)
            write_atomic(os.path.join(outdir, rel), model.SerializeToString())
            written += 1
        if need_exp:
            write_atomic(os.path.join(outdir, exp_rel), expected_text(arch, w).encode())
            written += 1
    if with_expected:
        for rel, (with_types, outputs) in PROBES:
            if wanted(rel):
                model = probe_model(with_types, outputs)
                onnx.checker.check_model(model)
                write_atomic(os.path.join(outdir, rel), model.SerializeToString())
                written += 1
    write_atomic(stamp, (digest + "\n").encode())
    print(f"gen_test_models: {written} file(s) written to {outdir}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--tiny", metavar="OUTDIR")
    g.add_argument("--real", metavar="OUTDIR")
    g.add_argument("--tokenizer", metavar="FILE")
    args = p.parse_args()
    if args.tiny:
        generate(args.tiny, tiny_models(), with_expected=True)
    elif args.real:
        generate(args.real, real_models(), with_expected=False)
    else:
        write_atomic(args.tokenizer, tokenizer_text("wordpiece").encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
