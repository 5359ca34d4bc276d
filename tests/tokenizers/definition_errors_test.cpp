// Definitions that must not load, each with the error text that names what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "tokenizers/tokenizer.h"

namespace {

using nlohmann::json;

// A minimal WordPiece model that loads. "[UNK]" is in its vocabulary, so each case below breaks
// exactly one rule. Encoding "ab" gives "a" (id 1) and "##b" (id 2).
json wordpiece() {
  return {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", {{"[UNK]", 0}, {"a", 1}, {"##b", 2}}}};
}

// A minimal BPE model that loads: its one merge "a b" produces "ab", which is in the vocabulary
// with id 2.
json bpe() {
  return {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}};
}

// Returns base with one key set or replaced. base is taken by value, so the builders' own objects
// are never changed and cases can nest calls freely.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

// Wraps a model in a top-level definition with version "1.0", which the loader accepts. With no
// argument it wraps the WordPiece model.
json definition(json model = wordpiece()) {
  return {{"version", "1.0"}, {"model", std::move(model)}};
}

// Components are nested inside valid definitions, so the error text also checks that the fault is
// reported at the right level: model, normalizer, pre-tokenizer, post-processor, added token,
// truncation or padding.
TEST(DefinitionErrors, NameTheFault) {
  struct Case {
    json definition;
    std::string error;
  } cases[] = {
      {json::array(), "a tokenizer definition must be an object"},
      {json::object(), "tokenizer: missing field `model`"},
      {with(definition(), "version", "2.0"), "unknown tokenizer version \"2.0\", expected \"1.0\""},
      // Components outside the known sets.
      {with(definition(), "normalizer", {{"type", "ByteLevel"}}), "unsupported normalizer type `ByteLevel`"},
      {with(definition(), "pre_tokenizer", {{"type", "UnicodeScripts"}}),
       "unsupported pre-tokenizer type `UnicodeScripts`"},
      {with(definition(), "post_processor", {{"type", "Fancy"}}), "unsupported post-processor type `Fancy`"},
      {definition(with(wordpiece(), "type", "Chars")), "unsupported model type `Chars`"},
      {with(definition(), "normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "Oops"}}}}}),
       "unsupported normalizer type `Oops`"},
      {with(definition(), "normalizer", {{"lowercase", true}}), "normalizer: missing field `type`"},
      // Wrong types and values.
      {with(definition(), "normalizer", {{"type", "BertNormalizer"}, {"lowercase", "yes"}}),
       "normalizer `BertNormalizer`: field `lowercase` must be a boolean"},
      {with(definition(), "normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "(unclosed"}}}, {"content", ""}}),
       "normalizer `Replace`: invalid regular expression `(unclosed`"},
      {with(definition(), "normalizer", {{"type", "Replace"}, {"pattern", {{"Glob", "*"}}}, {"content", ""}}),
       "normalizer `Replace`: unknown pattern kind `Glob`"},
      {with(definition(), "pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Dropped"}}),
       "pre-tokenizer `Split`: unknown split behavior \"Dropped\""},
      {with(definition(), "pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "ab"}}),
       "pre-tokenizer `Metaspace`: field `replacement` must be one character"},
      {with(definition(), "pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", false}}),
       "pre-tokenizer `Metaspace`: add_prefix_space does not match declared prepend_scheme"},
      {definition(with(wordpiece(), "vocab", {{"[UNK]", -1}})),
       "model `WordPiece`: the id of vocabulary token \"[UNK]\" must be an integer"},
      {definition(with(wordpiece(), "vocab", json::array())), "model `WordPiece`: field `vocab` must be an object"},
      {definition(with(wordpiece(), "max_input_chars_per_word", 1.5)),
       "model `WordPiece`: field `max_input_chars_per_word` must be a non-negative integer"},
      // Special tokens and merges outside the vocabulary.
      {definition(with(wordpiece(), "unk_token", "<unk>")),
       "model `WordPiece`: the unknown token \"<unk>\" is not in the vocabulary"},
      {definition(with(bpe(), "unk_token", "<unk>")), "model `BPE`: the unknown token \"<unk>\" is not in the vocabulary"},
      {definition(with(bpe(), "merges", {"a c"})),
       "model `BPE`: merge 1 names the token \"c\", which is not in the vocabulary"},
      {definition(with(bpe(), "merges", {"b a"})),
       "model `BPE`: merge 1 names the token \"ba\", which is not in the vocabulary"},
      {definition(with(bpe(), "merges", {"a b c"})), "model `BPE`: merge 1 must be two tokens separated by one space"},
      {definition(with(bpe(), "merges", {json::array({"a"})})), "model `BPE`: merge 1 must be a string \"a b\" or a pair"},
      {definition(with(bpe(), "merges", nullptr)), "model `BPE`: field `merges` must be an array"},
      {with(definition(), "post_processor",
            {{"type", "TemplateProcessing"},
             {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}}},
             {"pair", json::array()},
             {"special_tokens", json::object()}}),
       "post-processor `TemplateProcessing`: missing SpecialToken(s) with id(s) `[CLS]`"},
      {with(definition(), "post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]"}}, {"cls", {"[CLS]", 1}}}),
       "post-processor `BertProcessing`: field `sep` must be a pair [\"token\", id]"},
      {with(definition(), "added_tokens", {{{"id", 5}}}), "added token 0: missing field `content`"},
      {with(definition(), "added_tokens", {{{"id", "5"}, {"content", "x"}}}),
       "added token 0: field `id` must be an integer"},
      {with(definition(), "truncation", {{"max_length", 5}, {"strategy", "Shortest"}}),
       "truncation: unknown strategy `Shortest`"},
      {with(definition(), "padding", {{"strategy", {{"Fixed", "8"}}}}), "padding: unknown strategy"},
  };
  // Errors are matched by prefix, so the loader may add detail after the named fault. A definition
  // that loads fails the case at once, and its dump is printed.
  for (const auto& c : cases) {
    auto t = tokenizers::Tokenizer::from_json(c.definition);
    ASSERT_FALSE(t) << c.definition.dump();
    EXPECT_TRUE(t.error().starts_with(c.error)) << "got: " << t.error() << "\nwant: " << c.error;
  }
}

// Removing "type" leaves only the fields. The loader must choose WordPiece from them, which splits
// "ab" into "a" and "##b", ids 1 and 2.
TEST(DefinitionErrors, UntypedModelIsInferredFromItsFields) {
  json untyped = wordpiece();
  untyped.erase("type");
  auto t = tokenizers::Tokenizer::from_json(definition(untyped));
  ASSERT_TRUE(t) << t.error();
  auto e = t->encode("ab");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{1, 2}));  // WordPiece, not WordLevel

  // Without "type", a vocabulary plus merges must load as BPE, where the merge "a b" joins "ab"
  // into the single id 2.
  json untyped_bpe = bpe();
  untyped_bpe.erase("type");
  t = tokenizers::Tokenizer::from_json(definition(untyped_bpe));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->encode("ab")->ids, (std::vector<std::uint32_t>{2}));
}

}  // namespace
