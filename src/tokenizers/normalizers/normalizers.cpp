/*
 * Parses any normalizer from JSON by looking up its type name in kTable, and applies a parsed
 * normalizer to text. Sequence parses its members by calling parse_normalizer again, so sequences
 * can nest. apply visits the variant and recurses into sequences in order.
 */
#include "tokenizers/normalizers/normalizers.h"

#include <string_view>

#include "tokenizers/component_table.h"
#include "tokenizers/json_fields.h"

namespace tokenizers::normalizers {

namespace {

// Adapts a component's own from_json result into the Normalizer variant.
template <class T>
std::expected<Normalizer, std::string> wrap(std::expected<T, std::string> r) {
  return wrap_component<Normalizer>(std::move(r));
}

// For normalizers without settings: the JSON block is ignored and a default-built T is used.
template <class T>
std::expected<Normalizer, std::string> plain(const tavo_json::Value&) {
  return Normalizer{T{}};
}

// One entry per Unicode normalization form, with the form fixed at compile time.
template <unicode::Form F>
std::expected<Normalizer, std::string> form(const tavo_json::Value&) {
  return Normalizer{UnicodeForm{F}};
}

std::expected<Normalizer, std::string> sequence(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Sequence`");
  auto list = f.array("normalizers");
  if (!list) return std::unexpected(list.error());
  Sequence seq;
  seq.normalizers.reserve((*list)->size());
  // Any member that fails to parse fails the whole sequence with that member's error.
  for (const auto& item : **list) {
    auto n = parse_normalizer(item);
    if (!n) return std::unexpected(n.error());
    seq.normalizers.push_back(std::move(*n));
  }
  return Normalizer{std::move(seq)};
}

// Maps each JSON type name to its parser; a name not listed here is rejected by parse_component.
const ComponentTable<Normalizer> kTable = {
    {"BertNormalizer", [](const tavo_json::Value& v) { return wrap(Bert::from_json(v)); }},
    {"Strip", [](const tavo_json::Value& v) { return wrap(Strip::from_json(v)); }},
    {"StripAccents", plain<StripAccents>},
    {"NFC", form<unicode::Form::Nfc>},
    {"NFD", form<unicode::Form::Nfd>},
    {"NFKC", form<unicode::Form::Nfkc>},
    {"NFKD", form<unicode::Form::Nfkd>},
    {"Lowercase", plain<Lowercase>},
    {"Replace", [](const tavo_json::Value& v) { return wrap(Replace::from_json(v)); }},
    {"Prepend", [](const tavo_json::Value& v) { return wrap(Prepend::from_json(v)); }},
    {"Nmt", plain<Nmt>},
    {"Precompiled", [](const tavo_json::Value& v) { return wrap(Charsmap::from_json(v)); }},
    {"Sequence", sequence},
};

}  // namespace

std::expected<Normalizer, std::string> parse_normalizer(const tavo_json::Value& v) {
  return parse_component(kTable, v, "normalizer");
}

// A Sequence applies its members in list order to the same string; every other component runs its
// own apply.
void apply(const Normalizer& n, NormalizedString& s) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Sequence>) {
          for (const Normalizer& inner : c.normalizers) apply(inner, s);
        } else {
          c.apply(s);
        }
      },
      n.component);
}

}  // namespace tokenizers::normalizers
