/*
 * Loads a Unigram vocabulary from its JSON block into a piece trie with one score per id, then
 * splits text by a best-score (Viterbi) search over that trie. from_json fills scores_, unk_id_,
 * unk_score_, the trie and byte_ids_, in that order, because the unknown score needs the lowest
 * score and byte_ids_ needs the finished trie. tokenize fills a per-thread lattice of Best cells,
 * one per byte position, walking forward one character at a time. It then walks back from the end
 * into Step records and emits them front to back. Runs of unknown steps go through emit_unknown as
 * one unit.
 */
#include "tokenizers/models/unigram/unigram.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tokenizers/kept_buffers.h"

namespace tokenizers::models {
namespace {

// An unknown character scores this far below the lowest piece.
constexpr double kUnknownPenalty = 10.0;
// Marks a lattice cell that no split has reached yet; it is stored in Best::start, so a real start
// position can never equal it.
constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
// Per-thread scratch beyond this many lattice entries is released after use.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

// 1e0 through 1e308, each parsed from decimal text so every entry is the correctly rounded double
// of that power; the table is built once, on first use.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k <= 308; ++k) {
      char text[8];
      const int len = std::snprintf(text, sizeof text, "1e%d", k);
      std::from_chars(text, text + len, t[k]);
    }
    return t;
  }();
  return table;
}

// Scores as the reference reader computes them: the decimal digits taken as an integer, converted
// to a double, then multiplied or divided by a power of ten (two roundings, so some values land
// one unit in the last place away from the nearest double). Files carry the shortest digits of
// each score, and those digits are regained here from the parsed double.
double reference_score(double parsed) {
  // Zero, infinities and NaN have no digit string to rebuild, so they pass through unchanged.
  if (!std::isfinite(parsed) || parsed == 0.0) return parsed;
  char text[40];
  // Shortest round-trip scientific form of the magnitude, e.g. 12.5 gives "1.25e+01".
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, std::fabs(parsed), std::chars_format::scientific);
  if (ec != std::errc()) return parsed;
  std::uint64_t digits = 0;
  int count = 0;
  const char* p = text;
  // Mantissa digits with the point skipped: "1.25e+01" gives digits 125 and count 3.
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    ++count;
  }
  int exponent = 0;
  // Parses the exponent after 'e', skipping a '+' that from_chars would reject; a '-' is read as
  // part of the number.
  if (p != end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  // Rescales so the integer digits carry the value: 1 - (3 - 1) = -1, and 125 / 10 = 12.5.
  exponent -= count - 1;

  const auto& pow10 = powers_of_ten();
  double value = static_cast<double>(digits);
  if (exponent >= 0) {
    // An exponent past the table, or a product that overflows, keeps the parsed value.
    if (exponent > 308) return parsed;
    value *= pow10[exponent];
    if (!std::isfinite(value)) return parsed;
  } else {
    int down = -exponent;
    // Exponents below -308 are divided down in 1e308 steps, stopping early once the value
    // underflows to zero. For 5e-324: 5 / 1e308, then / 1e16.
    while (down > 308 && value != 0.0) {
      value /= 1e308;
      down -= 308;
    }
    if (down <= 308) value /= pow10[down];
  }
  // The sign was dropped for to_chars and is put back here.
  return parsed < 0 ? -value : value;
}

// Bytes of the character that starts at `at`; a stray byte counts as one.
std::size_t char_length(std::string_view text, std::size_t at) {
  // The length comes from the lead byte alone. A continuation byte counts as one, and a sequence
  // cut off at the end of the text is clipped to what remains.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(len, text.size() - at);
}

// Describes a JSON value's type for error messages; any type not listed is described as an
// integer.
std::string json_kind(const tavo_json::Value& v) {
  switch (v.type()) {
    case tavo_json::Value::value_t::null:
      return "null";
    case tavo_json::Value::value_t::boolean:
      return "a boolean";
    case tavo_json::Value::value_t::string:
      return "a string";
    case tavo_json::Value::value_t::array:
      return "an array";
    case tavo_json::Value::value_t::object:
      return "an object";
    case tavo_json::Value::value_t::number_float:
      return "a floating-point number";
    default:
      return "an integer";
  }
}

// One lattice cell: the best total score of any split ending at this byte position, and that
// split's last piece.
struct Best {
  double score = 0.0;
  std::size_t start = kUnreached;  // where the best piece ending here begins
  std::uint32_t id = 0;
};

// One piece of the chosen split, as a byte range of the input and its id.
struct Step {
  std::size_t start;
  std::size_t end;
  std::uint32_t id;
};

}  // namespace

std::expected<Unigram, std::string> Unigram::from_json(const tavo_json::Value& model_block) {
  if (!model_block.is_object()) {
    return std::unexpected("Unigram model: expected an object, found " + json_kind(model_block));
  }
  // "type" may be absent; if it is present, it must be the string "Unigram".
  if (auto it = model_block.find("type"); it != model_block.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>() != "Unigram") {
      return std::unexpected(
          "Unigram model: `type` must be \"Unigram\", found " +
          (it->is_string() ? "\"" + it->get<std::string>() + "\"" : json_kind(*it)));
    }
  }

  Unigram model;
  if (auto it = model_block.find("byte_fallback"); it != model_block.end()) {
    if (!it->is_boolean()) {
      return std::unexpected("Unigram model: `byte_fallback` must be a boolean, found " +
                             json_kind(*it));
    }
    model.byte_fallback_ = it->get<bool>();
  }

  const auto vocab = model_block.find("vocab");
  if (vocab == model_block.end()) return std::unexpected("Unigram model: missing `vocab`");
  if (!vocab->is_array()) {
    return std::unexpected("Unigram model: `vocab` must be an array, found " + json_kind(*vocab));
  }
  // Ids are stored in the trie's int32 slots, so the vocabulary must fit that range.
  if (vocab->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected("Unigram model: the vocabulary is too large");
  }

  std::vector<std::pair<std::string_view, std::uint32_t>> pieces;
  pieces.reserve(vocab->size());
  model.scores_.reserve(vocab->size());
  double min_score = std::numeric_limits<double>::infinity();
  // An entry's index is its id; pieces and scores_ are filled in step so scores_[id] is that
  // piece's score.
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const tavo_json::Value& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return std::unexpected(fmt::format(
          "Unigram model: vocab entry {} must be a [piece, score] pair of a string and a number",
          i));
    }
    double score = entry[1].get<double>();
    // Only floating-point scores are re-rounded; integer scores are used as converted.
    if (entry[1].is_number_float()) score = reference_score(score);
    // The view points into the JSON string, which outlives build, the only reader of pieces.
    pieces.emplace_back(entry[0].get_ref<const std::string&>(), static_cast<std::uint32_t>(i));
    model.scores_.push_back(score);
    // With an empty vocabulary min_score stays infinite, but then unk_id cannot be set, so
    // unk_score_ is never used.
    min_score = std::min(min_score, score);
  }

  // An absent or null unk_id leaves the model with no unknown id. is_number_unsigned rejects
  // negative and fractional values.
  if (auto it = model_block.find("unk_id"); it != model_block.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return std::unexpected(
          "Unigram model: `unk_id` must be a non-negative integer or null, found " +
          json_kind(*it));
    }
    const auto unk = it->get<std::uint64_t>();
    if (model.scores_.empty()) {
      return std::unexpected("Unigram model: `unk_id` is set but the vocabulary is empty");
    }
    if (unk >= model.scores_.size()) {
      return std::unexpected(
          fmt::format("Unigram model: `unk_id` {} is not in the vocabulary of {} pieces", unk,
                      model.scores_.size()));
    }
    model.unk_id_ = static_cast<std::uint32_t>(unk);
  }

  // Example: a lowest score of -12.3 gives unknown characters -22.3.
  model.unk_score_ = min_score - kUnknownPenalty;
  model.trie_ = unigram::PieceTrie::build(pieces);
  // Looks up each byte's piece name, e.g. byte 10 as "<0x0A>"; byte_ids_ gets -1 where the trie
  // has no such piece.
  for (int b = 0; b < 256; ++b) {
    const std::string name = fmt::format("<0x{:02X}>", b);
    const auto id = model.trie_.find(name);
    model.byte_ids_[static_cast<std::size_t>(b)] = id ? static_cast<std::int64_t>(*id) : -1;
  }
  return model;
}

std::optional<std::uint32_t> Unigram::token_to_id(std::string_view token) const {
  return trie_.find(token);
}

void Unigram::emit_unknown(std::string_view run, std::vector<std::uint32_t>& ids) const {
  // The whole run may itself be a vocabulary piece even though none of its characters is one
  // alone.
  if (const auto id = trie_.find(run)) {
    ids.push_back(*id);
    return;
  }
  if (byte_fallback_) {
    bool all = true;
    // Checks every byte before pushing any, so a run is either fully byte-encoded or not at all.
    for (const char c : run) all = all && byte_ids_[static_cast<unsigned char>(c)] >= 0;
    if (all) {
      for (const char c : run) {
        ids.push_back(static_cast<std::uint32_t>(byte_ids_[static_cast<unsigned char>(c)]));
      }
      return;
    }
  }
  // Only reached for steps whose id is unk_id_, so the optional holds a value here.
  ids.push_back(*unk_id_);
}

std::expected<void, std::string> Unigram::tokenize(std::string_view piece,
                                                   std::vector<std::uint32_t>& ids) const {
  const std::size_t n = piece.size();
  // Empty input appends nothing and succeeds.
  if (n == 0) return {};

  // best[i]: the best-scoring split of piece[0, i), by its last piece. The first candidate
  // keeps a tie, so of equal splits the one whose last piece is longest wins.
  thread_local std::vector<Best> best;
  thread_local std::vector<Step> path;
  const KeepBoundedOnExit bounded(best, path);
  // n + 1 cells, all unreached except best[0], whose score of 0 starts every split.
  best.assign(n + 1, Best{});
  // Splits are extended only from character starts. A piece that ends mid-character still fills
  // its cell, but no split ever continues from there.
  for (std::size_t at = 0; at < n;) {
    const double here = best[at].score;
    const std::size_t len = char_length(piece, at);
    bool single = false;
    // Pieces come shortest first; each one relaxes the cell where it would end with the score so
    // far plus its own score.
    trie_.for_each_prefix(piece, at, [&](std::size_t length, std::uint32_t id) {
      Best& target = best[at + length];
      const double candidate = scores_[id] + here;
      if (target.start == kUnreached || candidate > target.score) target = {candidate, at, id};
      // Records whether the current character is a piece on its own; if not, an unknown node
      // covers it.
      single = single || length == len;
    });
    if (!single) {
      // Failing here happens before anything is appended, so ids is left as it was.
      if (!unk_id_) return std::unexpected("Encountered an unknown token but `unk_id` is missing");
      Best& target = best[at + len];
      // An unknown node spans the whole character, e.g. 2 bytes for "é", scored unk_score_ plus
      // the score so far.
      const double candidate = unk_score_ + here;
      if (target.start == kUnreached || candidate > target.score) {
        target = {candidate, at, *unk_id_};
      }
    }
    at += len;
  }

  path.clear();
  // Follows start links back from n, so path holds the steps last to first; each start is a
  // character start, ending at 0.
  for (std::size_t end = n; end > 0; end = best[end].start) {
    path.push_back({best[end].start, end, best[end].id});
  }
  // Walks path front to back. Adjacent steps with the unknown id, including the unk piece itself,
  // are fused: unk [0,2), unk [2,4), "a" [4,5) emit bytes 0 to 4 through emit_unknown, then the id
  // of "a".
  for (auto it = path.rbegin(); it != path.rend();) {
    if (unk_id_ && it->id == *unk_id_) {
      const std::size_t start = it->start;
      std::size_t end = it->end;
      while (++it != path.rend() && it->id == *unk_id_) end = it->end;
      emit_unknown(piece.substr(start, end - start), ids);
    } else {
      ids.push_back(it->id);
      ++it;
    }
  }

  // Thread-local buffers that grew past kKeptScratch entries are released instead of kept for this
  // thread's next call.
  if (best.capacity() > kKeptScratch) best = {};
  if (path.capacity() > kKeptScratch) path = {};
  return {};
}

}  // namespace tokenizers::models
