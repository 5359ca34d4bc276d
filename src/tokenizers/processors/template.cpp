/*
 * Reads TemplateProcessing from JSON and applies it. from_json first collects the named special
 * tokens, then resolves the single and pair templates against them into Piece lists. process picks
 * pair when two or more encodings are given, and apply_pieces joins the pieces into one encoding
 * that replaces the inputs. added_tokens counts only special-token ids, since sequence pieces
 * carry none.
 */
#include "tokenizers/processors/template.h"

#include <map>

#include "tokenizers/json_fields.h"

namespace tokenizers::processors {

namespace {

using SpecialTokens = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

std::expected<SpecialTokens, std::string> read_special_tokens(const Fields& f) {
  auto object = f.object("special_tokens");
  if (!object) return std::unexpected(object.error());
  SpecialTokens out;
  for (const auto& [name, token] : (*object)->items()) {
    Fields t(token, f.where() + " special token \"" + name + "\"");
    auto ids = t.array("ids");
    if (!ids) return std::unexpected(ids.error());
    auto tokens = t.array("tokens");
    if (!tokens) return std::unexpected(tokens.error());
    // Equal lengths are required, but only the ids are stored, under the entry's name.
    if ((*ids)->size() != (*tokens)->size()) {
      return std::unexpected(t.where() + ": `ids` and `tokens` must have the same length");
    }
    std::vector<std::uint32_t> list;
    for (const auto& id : **ids) {
      const auto n = as_id(id);
      // Each id must pass as_id; the first one that fails rejects the entry.
      if (!n) return std::unexpected(t.wrong_type("ids", "a list of token ids"));
      list.push_back(*n);
    }
    out.emplace(name, std::move(list));
  }
  return out;
}

std::expected<std::vector<Template::Piece>, std::string> read_template(
    const Fields& f, std::string_view key, const SpecialTokens& specials) {
  auto list = f.array(key);
  if (!list) return std::unexpected(list.error());
  std::vector<Template::Piece> pieces;
  for (const auto& item : **list) {
    // Each piece is an object with exactly one key, its kind, whose value holds id and an optional
    // type_id.
    if (!item.is_object() || item.size() != 1) {
      return std::unexpected(f.invalid(key, "must list {\"SpecialToken\": ...} or "
                                            "{\"Sequence\": ...} pieces"));
    }
    const std::string& kind = item.begin().key();
    const auto& body = item.begin().value();
    Fields p(body, f.where() + " " + std::string(key) + " piece");
    auto id = p.string("id");
    if (!id) return std::unexpected(id.error());
    auto type_id = p.uint_or("type_id", 0);
    // type_id defaults to 0 and must fit in 32 bits.
    if (!type_id || *type_id > 0xFFFFFFFFull) {
      return std::unexpected(p.wrong_type("type_id", "an integer from 0 to 4294967295"));
    }
    Template::Piece piece{false, 0, {}, static_cast<std::uint32_t>(*type_id)};
    if (kind == "Sequence") {
      if (*id != "A" && *id != "B") {
        return std::unexpected(p.where() + ": unknown sequence `" + std::string(*id) +
                               "`, expected `A` or `B`");
      }
      piece.is_sequence = true;
      // A maps to input 0 and B to input 1.
      piece.sequence = *id == "A" ? 0 : 1;
    } else if (kind == "SpecialToken") {
      const auto it = specials.find(*id);
      if (it == specials.end()) {
        return std::unexpected(f.where() + ": missing SpecialToken(s) with id(s) `" +
                               std::string(*id) + "`");
      }
      // A special token may stand for several ids; all of them go in, in order, each with the
      // piece's type id.
      piece.ids = it->second;
    } else {
      return std::unexpected(p.where() + ": unknown piece `" + kind + "`");
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

std::expected<Template, std::string> Template::from_json(const tavo_json::Value& v) {
  Fields f(v, "post-processor `TemplateProcessing`");
  // Special tokens are read first because both templates resolve their names against them.
  auto specials = read_special_tokens(f);
  if (!specials) return std::unexpected(specials.error());
  auto single = read_template(f, "single", *specials);
  if (!single) return std::unexpected(single.error());
  auto pair = read_template(f, "pair", *specials);
  if (!pair) return std::unexpected(pair.error());
  return Template{std::move(*single), std::move(*pair)};
}

std::size_t Template::added_tokens(bool is_pair) const {
  std::size_t n = 0;
  // Example: [CLS] A [SEP] B [SEP] gives 3 for a pair.
  for (const Piece& p : is_pair ? pair : single) n += p.ids.size();
  return n;
}

void apply_pieces(const std::vector<Template::Piece>& pieces, std::vector<Encoding>& encodings) {
  Encoding out;
  std::size_t total = 0;
  for (const auto& e : encodings) total += e.size();
  out.ids.reserve(total + 8);
  out.type_ids.reserve(total + 8);
  out.attention_mask.reserve(total + 8);
  for (const Template::Piece& p : pieces) {
    if (!p.is_sequence) {
      for (std::uint32_t id : p.ids) out.push(id, p.type_id);
      continue;
    }
    // A sequence piece with no matching input, such as B when only one encoding is given, adds
    // nothing.
    if (p.sequence >= encodings.size()) continue;
    const Encoding& e = encodings[p.sequence];
    // Ids and the attention mask come from the input, but every type id is the piece's own,
    // whatever the input had.
    out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
    out.type_ids.insert(out.type_ids.end(), e.size(), p.type_id);
    out.attention_mask.insert(out.attention_mask.end(), e.attention_mask.begin(),
                              e.attention_mask.end());
  }
  // The inputs are replaced by one encoding, so the vector always holds exactly one entry
  // afterwards.
  encodings.clear();
  encodings.push_back(std::move(out));
}

void Template::process(std::vector<Encoding>& encodings) const {
  // An empty or one-element vector uses the single template; with zero inputs, only its special
  // tokens are written.
  apply_pieces(encodings.size() >= 2 ? pair : single, encodings);
}

}  // namespace tokenizers::processors
