#pragma once
// The carrier of the pre-tokenizing stage: the pieces of one normalized segment, as byte ranges
// into one buffer. A stage that rewrites a piece appends the new text to the buffer and points
// the piece there, so ranges stay valid while views must be taken again after an append.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/regex.h"

namespace tokenizers {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct Piece {
  std::uint32_t offset;
  std::uint32_t length;
  // Whether the piece starts where the whole input starts (the "first" prepend scheme).
  bool at_origin;
};

class PreTokenizedString {
 public:
  // Starts over with one piece holding `text`.
  void reset(std::string_view text, bool at_origin);

  std::string_view view(const Piece& p) const { return {buffer_.data() + p.offset, p.length}; }
  const std::vector<Piece>& pieces() const { return pieces_; }

  // Lets go of the buffers grown past kKeptBufferBytes by a long text (see kept_buffers.h).
  friend void keep_bounded(PreTokenizedString& s);

  // Replaces every piece by the pieces that split(text, emit) emits: emit(start, end) keeps the
  // byte range [start, end) of the piece's text. Empty pieces are dropped.
  template <class F>
  void split(F&& split_piece) {
    next_.clear();
    for (const Piece& p : pieces_) {
      const std::string_view text = view(p);
      split_piece(text, [&](std::uint32_t start, std::uint32_t end) {
        if (end > start) next_.push_back({p.offset + start, end - start, p.at_origin && start == 0});
      });
    }
    pieces_.swap(next_);
  }

  // Splits every piece by a list of matches and a behavior (see apply_behavior).
  template <class FindMatches>
  void split_matches(FindMatches&& find, SplitBehavior behavior, bool invert = false) {
    split([&](std::string_view text, auto&& emit) {
      matches_.clear();
      find(text, matches_);
      if (invert) {
        for (Match& m : matches_) m.is_match = !m.is_match;
      }
      apply_behavior(behavior, emit);
    });
  }

  // Rewrites each piece: rewrite(text, out, at_origin) appends the new text of the piece to out.
  template <class F>
  void rewrite(F&& rewrite_piece) {
    for (Piece& p : pieces_) {
      const std::size_t start = buffer_.size();
      scratch_.clear();
      rewrite_piece(view(p), scratch_, p.at_origin);
      buffer_ += scratch_;
      p.offset = static_cast<std::uint32_t>(start);
      p.length = static_cast<std::uint32_t>(scratch_.size());
    }
  }

 private:
  template <class Emit>
  void apply_behavior(SplitBehavior behavior, Emit& emit);

  std::string buffer_;
  std::string scratch_;
  std::vector<Piece> pieces_;
  std::vector<Piece> next_;
  std::vector<Match> matches_;
  std::vector<Match> merged_;
};

// Matches cover the piece in order. Removed drops the matches; Isolated keeps each range;
// MergedWithPrevious/Next glue a match to the range before/after it; Contiguous glues runs of
// ranges of the same kind.
template <class Emit>
void PreTokenizedString::apply_behavior(SplitBehavior behavior, Emit& emit) {
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Match& m : matches_) {
        if (!m.is_match) emit(m.start, m.end);
      }
      return;
    case SplitBehavior::Isolated:
      for (const Match& m : matches_) emit(m.start, m.end);
      return;
    case SplitBehavior::Contiguous:
    case SplitBehavior::MergedWithPrevious: {
      merged_.clear();
      bool previous_match = false;
      for (const Match& m : matches_) {
        const bool glue = behavior == SplitBehavior::Contiguous ? m.is_match == previous_match
                                                                : m.is_match && !previous_match;
        if (glue && !merged_.empty()) {
          merged_.back().end = m.end;
        } else {
          merged_.push_back(m);
        }
        previous_match = m.is_match;
      }
      for (const Match& m : merged_) emit(m.start, m.end);
      return;
    }
    case SplitBehavior::MergedWithNext: {
      merged_.clear();
      bool previous_match = false;
      for (auto it = matches_.rbegin(); it != matches_.rend(); ++it) {
        if (it->is_match && !previous_match && !merged_.empty()) {
          merged_.back().start = it->start;
        } else {
          merged_.push_back(*it);
        }
        previous_match = it->is_match;
      }
      for (auto it = merged_.rbegin(); it != merged_.rend(); ++it) emit(it->start, it->end);
      return;
    }
  }
}

// Appends the matches of a character class: every matching character is one match.
template <class Pred>
void find_char_matches(std::string_view text, Pred&& pred, std::vector<Match>& out);

}  // namespace tokenizers

#include "tokenizers/unicode.h"

namespace tokenizers {

template <class Pred>
void find_char_matches(std::string_view text, Pred&& pred, std::vector<Match>& out) {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  std::uint32_t last = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<std::uint32_t>(pos);
    const char32_t c = unicode::next(text, pos);
    if (pred(c)) {
      if (last < b) out.push_back({last, b, false});
      out.push_back({b, static_cast<std::uint32_t>(pos), true});
      last = static_cast<std::uint32_t>(pos);
    }
  }
  if (last < text.size()) out.push_back({last, static_cast<std::uint32_t>(text.size()), false});
}

}  // namespace tokenizers
