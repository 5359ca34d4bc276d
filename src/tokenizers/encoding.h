#pragma once
// What the tokenizer returns for one input: per token its id, type id and attention-mask value.
#include <cstdint>
#include <vector>

namespace tokenizers {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;

  std::size_t size() const { return ids.size(); }
  // Appends one token.
  void push(std::uint32_t id, std::uint32_t type_id, std::uint32_t mask = 1) {
    ids.push_back(id);
    type_ids.push_back(type_id);
    attention_mask.push_back(mask);
  }
  // Keeps the first `n` tokens and gives the memory of the rest back.
  void keep_first(std::size_t n) {
    if (size() <= n) return;
    for (auto* v : {&ids, &type_ids, &attention_mask}) {
      v->resize(n);
      v->shrink_to_fit();
    }
  }
  void append(const Encoding& other) {
    ids.insert(ids.end(), other.ids.begin(), other.ids.end());
    type_ids.insert(type_ids.end(), other.type_ids.begin(), other.type_ids.end());
    attention_mask.insert(attention_mask.end(), other.attention_mask.begin(),
                          other.attention_mask.end());
  }
};

}  // namespace tokenizers
