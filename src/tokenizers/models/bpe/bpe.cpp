/*
 * Builds a BPE model from its JSON block and tokenizes words with it. from_json reads the
 * vocabulary, the options and the merge list. It stores each merge in an open-addressed table
 * keyed by the packed (left id, right id) pair, with the merge's rank and the merged token's id.
 * tokenize turns a word into a linked list of symbols, one run per character, and seeds a min-heap
 * with every adjacent pair that has a merge. It then applies the lowest-ranked, leftmost merge
 * repeatedly, rechecking each popped entry against the current neighbours.
 */
#include "tokenizers/models/bpe/bpe.h"

#include <algorithm>

#include "tokenizers/json_fields.h"
#include "tokenizers/models/vocab_json.h"
#include "tokenizers/unicode.h"
#include "tokenizers/kept_buffers.h"

namespace tokenizers::models {

namespace {

// Spreads the high half of the packed pair into the low bits. Without it, the masked slot index
// would depend only on the right id.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return x;
}

}  // namespace

const Bpe::Merge* Bpe::find_merge(std::uint32_t left, std::uint32_t right) const {
  // A default-constructed Bpe has an empty table and mask 0; this guard keeps the probe off the
  // empty vector.
  if (merges_.empty()) return nullptr;
  const std::uint64_t pair = (std::uint64_t{left} << 32) | right;
  std::size_t i = mix(pair) & merge_mask_;
  // Linear probing from the hashed slot. from_json sizes the table to at least twice the merge
  // count, so an empty slot always exists and the loop ends.
  for (;;) {
    const Merge& m = merges_[i];
    if (m.pair == pair) return &m;
    if (m.pair == kNoPair) return nullptr;
    i = (i + 1) & merge_mask_;
  }
}

void Bpe::add_merge(std::uint32_t left, std::uint32_t right, std::uint32_t rank,
                    std::uint32_t id) {
  const std::uint64_t pair = (std::uint64_t{left} << 32) | right;
  std::size_t i = mix(pair) & merge_mask_;
  while (merges_[i].pair != kNoPair && merges_[i].pair != pair) i = (i + 1) & merge_mask_;
  merges_[i] = Merge{pair, rank, id};  // a repeated pair keeps its later rank
}

std::expected<Bpe, std::string> Bpe::from_json(const tavo_json::Value& v) {
  Fields f(v, "model `BPE`");
  // Fetched without a typed reader because the vocab's kind is left to read_vocab, which reports
  // errors under the same where name.
  const auto* vocab_json = f.find("vocab");
  if (vocab_json == nullptr) return std::unexpected(f.missing("vocab"));
  auto vocab = read_vocab(*vocab_json, f.where());
  if (!vocab) return std::unexpected(vocab.error());
  auto merges = f.array("merges");
  if (!merges) return std::unexpected(merges.error());
  auto unk = f.optional_string("unk_token");
  if (!unk) return std::unexpected(unk.error());
  auto prefix = f.optional_string("continuing_subword_prefix");
  if (!prefix) return std::unexpected(prefix.error());
  auto suffix = f.optional_string("end_of_word_suffix");
  if (!suffix) return std::unexpected(suffix.error());
  auto fuse = f.boolean_or("fuse_unk", false);
  if (!fuse) return std::unexpected(fuse.error());
  auto fallback = f.boolean_or("byte_fallback", false);
  if (!fallback) return std::unexpected(fallback.error());
  auto ignore = f.boolean_or("ignore_merges", false);
  if (!ignore) return std::unexpected(ignore.error());
  // dropout is only type-checked. Its value is not kept, so tokenization never depends on it.
  if (const auto* d = f.find_non_null("dropout"); d != nullptr && !d->is_number()) {
    return std::unexpected(f.wrong_type("dropout", "a number"));
  }

  Bpe bpe;
  bpe.vocab_ = std::move(*vocab);
  // A named unk_token must exist in the vocabulary. When none is named, unk_id_ stays empty and
  // tokenize drops unknown characters.
  if (*unk) {
    bpe.unk_id_ = bpe.vocab_.find(**unk);
    if (!bpe.unk_id_) {
      return std::unexpected(f.where() + ": the unknown token \"" + std::string(**unk) +
                             "\" is not in the vocabulary");
    }
  }
  bpe.prefix_ = std::string(prefix->value_or(""));
  bpe.suffix_ = std::string(suffix->value_or(""));
  bpe.fuse_unk_ = *fuse;
  bpe.byte_fallback_ = *fallback;
  bpe.ignore_merges_ = *ignore;
  if (bpe.byte_fallback_) {
    // Looks up the 256 byte tokens by name. Byte 0xA7 gives hex[10] = 'A' and hex[7] = '7', hence
    // "<0xA7>". The array has no terminator, so its length is passed explicitly.
    for (int b = 0; b < 256; ++b) {
      static const char* hex = "0123456789ABCDEF";
      const char name[] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
      const auto id = bpe.vocab_.find(std::string_view(name, sizeof name));
      bpe.byte_ids_[b] = id.value_or(kNoByte);
    }
  }

  const auto& list = **merges;
  std::size_t cap = 16;
  while (cap < list.size() * 2) cap <<= 1;
  bpe.merges_.assign(cap, Merge{});
  bpe.merge_mask_ = cap - 1;
  std::string joined;
  // Rank is the 0-based list position, so earlier merges take precedence. Error texts number
  // merges from 1.
  for (std::size_t rank = 0; rank < list.size(); ++rank) {
    const auto& m = list[rank];
    std::string_view left;
    std::string_view right;
    if (m.is_string()) {
      const std::string_view s = m.get_ref<const std::string&>();
      const auto space = s.find(' ');
      // Exactly one space is required: "a b" passes, while "ab" and "a b c" are rejected.
      if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos) {
        return std::unexpected(f.where() + ": merge " + std::to_string(rank + 1) +
                               " must be two tokens separated by one space");
      }
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      left = m[0].get_ref<const std::string&>();
      right = m[1].get_ref<const std::string&>();
    } else {
      return std::unexpected(f.where() + ": merge " + std::to_string(rank + 1) +
                             " must be a string \"a b\" or a pair [\"a\", \"b\"]");
    }
    // The merged token drops the prefix length from the right token, as the format defines.
    joined.assign(left);
    // With prefix "##", the merge "un ##able" looks up "unable". The min keeps substr in range
    // when the right token is shorter than the prefix.
    joined.append(right.substr(std::min(right.size(), bpe.prefix_.size())));
    const auto a = bpe.vocab_.find(left);
    const auto b = bpe.vocab_.find(right);
    const auto ab = bpe.vocab_.find(joined);
    if (!a || !b || !ab) {
      // Reports the first absent token in the order left, right, merged.
      const std::string missing(!a ? left : !b ? right : std::string_view(joined));
      return std::unexpected(f.where() + ": merge " + std::to_string(rank + 1) +
                             " names the token \"" + missing + "\", which is not in the vocabulary");
    }
    bpe.add_merge(*a, *b, static_cast<std::uint32_t>(rank), *ab);
  }
  return bpe;
}

namespace {

// A node of a doubly linked list over the word's tokens. prev and next are indexes into symbols,
// with -1 at the ends. A symbol merged into its left neighbour is only marked removed, so every
// index stays valid.
struct Symbol {
  std::uint32_t id;
  std::int32_t prev;
  std::int32_t next;
  bool removed;
};

struct Candidate {
  std::uint32_t rank;
  // Index of the pair's left symbol; id is the token the pair would become.
  std::uint32_t pos;
  std::uint32_t id;
  // The heap pops the lowest rank, then the leftmost position.
  bool operator<(const Candidate& o) const {
    // The std heap functions pop the greatest element, so the test is inverted. (rank 3, pos 5)
    // pops before (rank 3, pos 7), and both pop before (rank 4, pos 0).
    return rank != o.rank ? rank > o.rank : pos > o.pos;
  }
};

}  // namespace

void Bpe::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (word.empty()) return;
  if (ignore_merges_) {
    // With ignore_merges, a whole word found in the vocabulary is emitted as one id, skipping both
    // splitting and merges.
    if (const auto id = vocab_.find(word)) {
      ids.push_back(*id);
      return;
    }
  }
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> heap;
  thread_local std::string piece;
  // The per-thread buffers are reused from word to word. This guard drops any that grew past
  // kKeptBufferBytes when tokenize returns, on every path out.
  const KeepBoundedOnExit bounded(symbols, heap, piece);
  symbols.clear();
  heap.clear();
  auto add = [&](std::uint32_t id) {
    const auto n = static_cast<std::int32_t>(symbols.size());
    // Links the new symbol by index to its neighbours. The last symbol's next points one past the
    // end until it is reset after the loop.
    symbols.push_back({id, n - 1, n + 1, false});
  };

  // The unknown token waiting to be added (fused unknown characters share one).
  bool have_unk = false;
  // Zero is never emitted as a real value, since have_unk is set only when unk_id_ holds an id.
  const std::uint32_t unk = unk_id_.value_or(0);
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    pos += unicode::sequence_length(static_cast<unsigned char>(word[pos]));
    const bool first = start == 0;
    const bool last = pos >= word.size();
    std::string_view s = word.substr(start, pos - start);
    // The continuing prefix goes on every character but the first, the suffix on the last: with
    // prefix "##", "abc" looks up "a", "##b", "##c". The piece buffer is built only when one of
    // them applies.
    if ((!first && !prefix_.empty()) || (last && !suffix_.empty())) {
      piece.clear();
      if (!first) piece += prefix_;
      piece += s;
      if (last) piece += suffix_;
      s = piece;
    }
    if (const auto id = vocab_.find(s)) {
      // A pending unknown token is flushed first, so ids keep the order of the characters.
      if (have_unk) {
        add(unk);
        have_unk = false;
      }
      add(*id);
      continue;
    }
    // Applies only when every byte of s, any added prefix or suffix included, has a byte token.
    // Otherwise the character falls to the unknown token.
    if (byte_fallback_ && std::all_of(s.begin(), s.end(), [&](char c) {
          return byte_ids_[static_cast<unsigned char>(c)] != kNoByte;
        })) {
      // As the reference does, a pending unknown token is not flushed before the bytes.
      for (char c : s) add(byte_ids_[static_cast<unsigned char>(c)]);
      continue;
    }
    if (unk_id_) {
      // Without fuse_unk, each new unknown flushes the previous one, so two unknown characters
      // give [unk, unk]. With fuse_unk they give [unk]. With no unk_id_ the character is dropped.
      if (have_unk && !fuse_unk_) add(unk);
      have_unk = true;
    }
  }
  if (have_unk) add(unk);
  if (symbols.empty()) return;
  // add linked the last symbol to n + 1; this ends the list.
  symbols.back().next = -1;

  // Seeds the heap with every adjacent pair that has a merge, using the left symbol's index as the
  // position.
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const Merge* m = find_merge(symbols[i].id, symbols[i + 1].id)) {
      heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->id});
    }
  }
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate top = heap.back();
    heap.pop_back();
    Symbol& left = symbols[top.pos];
    // Since this entry was pushed, its left symbol may have been absorbed into its own left
    // neighbour, or its right neighbour may have been merged away, leaving no right neighbour.
    if (left.removed || left.next < 0) continue;
    Symbol& right = symbols[static_cast<std::size_t>(left.next)];
    const Merge* m = find_merge(left.id, right.id);
    if (m == nullptr || m->id != top.id) continue;  // an entry made stale by an earlier merge
    // Merges in place: the left symbol takes the merged id, and the right one is unlinked and
    // marked removed.
    left.id = top.id;
    right.removed = true;
    left.next = right.next;
    if (left.next >= 0) symbols[static_cast<std::size_t>(left.next)].prev = static_cast<std::int32_t>(top.pos);
    // Only the two pairs touching the merged symbol can be new candidates. Entries built on the
    // old ids are discarded lazily when popped.
    if (left.prev >= 0) {
      const Symbol& p = symbols[static_cast<std::size_t>(left.prev)];
      if (const Merge* pm = find_merge(p.id, left.id)) {
        heap.push_back({pm->rank, static_cast<std::uint32_t>(left.prev), pm->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (left.next >= 0) {
      const Symbol& n = symbols[static_cast<std::size_t>(left.next)];
      if (const Merge* nm = find_merge(left.id, n.id)) {
        heap.push_back({nm->rank, top.pos, nm->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  // Survivors keep their original relative order, so walking the array in order matches walking
  // the list.
  for (const Symbol& s : symbols) {
    if (!s.removed) ids.push_back(s.id);
  }
}

}  // namespace tokenizers::models
