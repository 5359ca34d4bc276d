/*
 * Loads a tokenizer definition into its parsed components and encodes text through them. from_json
 * reads each component from its JSON field, and builds the added vocabulary last because it needs
 * the parsed model and normalizer. An encode first checks the UTF-8, then encode_sequence turns
 * each text into ids with a per-thread Workspace, sequence_encoding wraps the ids with type ids
 * and an attention mask, and post_process truncates, adds special tokens, joins a pair and pads.
 * The batch methods send each input through the single encode, may cut each result early, then pad
 * the whole list together; every encode entry runs inside guarded, so exceptions come back as
 * errors.
 */
#include "tokenizers/tokenizer.h"

#include <fmt/format.h>

#include "json/utf8.h"
#include "tokenizers/batch.h"
#include "tokenizers/json_fields.h"
#include "tokenizers/pre_tokenized_string.h"
#include "tokenizers/kept_buffers.h"

namespace tokenizers {

std::expected<Tokenizer, std::string> Tokenizer::from_json(const tavo_json::Value& d) {
  if (!d.is_object()) return std::unexpected(std::string("a tokenizer definition must be an object"));
  Fields f(d, "tokenizer");
  // An absent version is accepted; a present one must be the JSON string "1.0", so the number 1.0
  // fails the is_string test and is refused.
  if (const auto* version = f.find("version")) {
    if (!version->is_string() || *version != "1.0") {
      return std::unexpected("unknown tokenizer version " + version->dump() + ", expected \"1.0\"");
    }
  }
  Tokenizer t;
  // find_non_null treats a null normalizer like an absent one, so the tokenizer runs without that
  // stage.
  if (const auto* v = f.find_non_null("normalizer")) {
    auto n = normalizers::parse_normalizer(*v);
    if (!n) return std::unexpected(n.error());
    t.normalizer_ = std::move(*n);
  }
  if (const auto* v = f.find_non_null("pre_tokenizer")) {
    auto p = pre_tokenizers::parse_pre_tokenizer(*v);
    if (!p) return std::unexpected(p.error());
    t.pre_tokenizer_ = std::move(*p);
  }
  // The model is the one required component; it is looked up with find, not find_non_null, so a
  // null model still reaches parse_model.
  const auto* model = f.find("model");
  if (model == nullptr) return std::unexpected(f.missing("model"));
  auto m = models::parse_model(*model);
  if (!m) return std::unexpected(m.error());
  t.model_ = std::move(*m);
  if (const auto* v = f.find_non_null("post_processor")) {
    auto p = processors::parse_post_processor(*v);
    if (!p) return std::unexpected(p.error());
    t.post_processor_ = std::move(*p);
  }
  // A null truncation is accepted here because Truncation::from_json turns null into nullopt;
  // padding is read the same way.
  if (const auto* v = f.find("truncation")) {
    auto tr = Truncation::from_json(*v);
    if (!tr) return std::unexpected(tr.error());
    t.truncation_ = *tr;
  }
  if (const auto* v = f.find("padding")) {
    auto p = Padding::from_json(*v);
    if (!p) return std::unexpected(p.error());
    t.padding_ = *p;
  }
  // The decoder turns ids back into text, which this engine never does; it is not read.
  auto added = AddedVocabulary::create(f.find("added_tokens"), *t.model_,
                                       t.normalizer_ ? &*t.normalizer_ : nullptr);
  // A missing added_tokens field reaches create as a null pointer from find.
  if (!added) return std::unexpected(added.error());
  t.added_ = std::move(*added);
  return t;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are looked up first, so a token present in both the added vocabulary and the
  // model resolves to its added id.
  if (auto id = added_.token_to_id(token)) return id;
  return models::token_to_id(*model_, token);
}

namespace {

// Buffers reused by every encode on one thread, up to kKeptBufferBytes each once it ends.
struct Workspace {
  std::vector<Segment> raw;
  std::vector<Segment> normalized;
  NormalizedString text;
  PreTokenizedString pieces;
};

Workspace& workspace() {
  // thread_local gives each thread its own buffers, so concurrent encodes on one Tokenizer never
  // share them, while later encodes on the same thread reuse their capacity.
  thread_local Workspace w;
  return w;
}

}  // namespace

// The pipeline order: added tokens in the raw text, then per segment the normalizer, added
// tokens in the normalized text, the pre-tokenizer and the model.
std::expected<void, std::string> Tokenizer::encode_sequence(std::string_view text,
                                                            std::vector<std::uint32_t>& ids) const {
  Workspace& w = workspace();
  // Constructed before any buffer is used, it lives through the whole encode, so whatever it does
  // on exit also happens on the early error return from the model.
  const KeepBoundedOnExit bounded(w.raw, w.normalized, w.text.text, w.text.scratch, w.pieces);
  added_.split_raw(text, w.raw);
  for (const Segment& raw : w.raw) {
    // A segment with an id is an added token found in the raw text; its id is emitted as is and
    // the normalizer never sees it.
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    // The segment is copied into the workspace string so the normalizer can rewrite it in place;
    // at_origin records whether it begins at byte 0 of the whole text.
    w.text.text.assign(text.substr(raw.start, raw.end - raw.start));
    w.text.at_origin = raw.start == 0;
    if (normalizer_) normalizers::apply(*normalizer_, w.text);
    // Offsets of these segments index the normalized text, not the input, which is why the slice
    // below is taken from w.text.text.
    added_.split_normalized(w.text.text, w.normalized);
    for (const Segment& seg : w.normalized) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      const std::string_view part =
          std::string_view(w.text.text).substr(seg.start, seg.end - seg.start);
      // A piece counts as at the origin only when the raw segment started the text and this
      // normalized segment starts that segment.
      w.pieces.reset(part, w.text.at_origin && seg.start == 0);
      if (pre_tokenizer_) pre_tokenizers::apply(*pre_tokenizer_, w.pieces);
      for (const Piece& p : w.pieces.pieces()) {
        // The first model failure ends the encode; ids already appended are left in the vector,
        // and the callers then return only the error.
        if (auto r = models::tokenize(*model_, w.pieces.view(p), ids); !r) return r;
      }
    }
  }
  return {};
}

// Then per input: truncation (within the budget the post-processor leaves), post-processing,
// padding.
std::expected<Encoding, std::string> Tokenizer::post_process(std::vector<Encoding>& seqs) const {
  const bool is_pair = seqs.size() == 2;
  if (truncation_) {
    // The truncation budget is max_length minus the special tokens the post-processor will insert:
    // max_length 512 with 3 added tokens for a pair leaves 509 for both sequences.
    const std::size_t added = post_processor_ ? processors::added_tokens(*post_processor_, is_pair) : 0;
    // A budget smaller than the special tokens leaves the sequences uncut, as the reference's
    // unsigned arithmetic does.
    if (added <= truncation_->max_length) {
      auto r = truncation_->apply(seqs[0], is_pair ? &seqs[1] : nullptr,
                                  truncation_->max_length - added);
      if (!r) return std::unexpected(r.error());
    }
  }
  // Special tokens are added only after truncation, so the cut never removes them.
  if (post_processor_) processors::process(*post_processor_, seqs);
  Encoding out = std::move(seqs[0]);
  for (std::size_t i = 1; i < seqs.size(); ++i) out.append(seqs[i]);
  // Each encoding is padded alone here; the batch methods then pad the whole list again in
  // encode_padded.
  if (padding_) padding_->apply(std::span<Encoding>(&out, 1));
  return out;
}

namespace {

// Every token of the sequence gets the same type id (0 for the first text, 1 for the second) and
// an attention mask of 1.
Encoding sequence_encoding(std::vector<std::uint32_t>&& ids, std::uint32_t type_id) {
  Encoding e;
  e.type_ids.assign(ids.size(), type_id);
  e.attention_mask.assign(ids.size(), 1);
  e.ids = std::move(ids);
  return e;
}

}  // namespace

std::expected<Encoding, std::string> Tokenizer::encode_valid(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  // The initial capacity is a third of the byte count plus 4: a 30-byte text reserves 14 ids
  // before any growth.
  ids.reserve(text.size() / 3 + 4);
  if (auto r = encode_sequence(text, ids); !r) return std::unexpected(r.error());
  std::vector<Encoding> seqs;
  seqs.push_back(sequence_encoding(std::move(ids), 0));
  return post_process(seqs);
}

std::expected<Encoding, std::string> Tokenizer::encode_pair_valid(std::string_view first,
                                                                  std::string_view second) const {
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  // If the first text fails, the second is never encoded and the first error is returned.
  if (auto r = encode_sequence(first, a); !r) return std::unexpected(r.error());
  if (auto r = encode_sequence(second, b); !r) return std::unexpected(r.error());
  std::vector<Encoding> seqs;
  seqs.push_back(sequence_encoding(std::move(a), 0));
  seqs.push_back(sequence_encoding(std::move(b), 1));
  return post_process(seqs);
}

namespace {

// Every encode starts here: the stages step through the text's UTF-8 without checking it.
std::expected<void, std::string> check_utf8(std::string_view text, std::string_view which) {
  // npos means no invalid byte; otherwise the offset is reported, for example "invalid UTF-8 at
  // byte 5 of the first text".
  const std::size_t at = tavo_json::first_invalid_utf8(text);
  if (at == std::string_view::npos) return {};
  return std::unexpected(fmt::format("invalid UTF-8 at byte {}{}", at, which));
}

// Runs f, turning an exception into its error.
template <class F>
auto guarded(const F& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(exception_reason());
  }
}

}  // namespace

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const {
  return guarded([&]() -> std::expected<Encoding, std::string> {
    // The check runs before encode_valid because unicode::next and the later stages decode bytes
    // without validating them.
    if (auto r = check_utf8(text, ""); !r) return std::unexpected(std::move(r.error()));
    return encode_valid(text);
  });
}

std::expected<Encoding, std::string> Tokenizer::encode_pair(std::string_view first,
                                                            std::string_view second) const {
  return guarded([&]() -> std::expected<Encoding, std::string> {
    if (auto r = check_utf8(first, " of the first text"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_utf8(second, " of the second text"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return encode_pair_valid(first, second);
  });
}

bool Tokenizer::cuts_early(std::size_t keep) const {
  // Padding on the left would put tokens that the cut removes before the ones kept.
  return keep != kWhole && !(padding_ && padding_->left);
}

template <class Input, class EncodeOne>
std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_padded(std::span<const Input> inputs,
                                                                           std::size_t keep,
                                                                           const EncodeOne& encode_one) const {
  // The decision to cut is made once for the whole list, before any input is encoded.
  const bool cut = cuts_early(keep);
  return guarded([&] {
    auto out = encode_list(inputs, [&](const Input& input) {
      auto encoding = encode_one(input);
      // Only successful encodings are cut; a failure is passed on unchanged so encode_list can
      // report it.
      if (encoding && cut) encoding->keep_first(keep);
      return encoding;
    });
    // Padding runs on the list only when every input succeeded, after all encodings exist.
    if (out && padding_) padding_->apply(*out);
    return out;
  });
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                                          std::size_t keep) const {
  // Each text goes through encode, so UTF-8 checking and exception guarding happen per input and
  // an error reads exactly as a single encode's.
  return encode_padded(texts, keep, [&](std::string_view t) { return encode(t); });
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_pair_batch(
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::size_t keep) const {
  return encode_padded(pairs, keep, [&](const std::pair<std::string_view, std::string_view>& p) {
    return encode_pair(p.first, p.second);
  });
}

}  // namespace tokenizers
