/*
 * Derives engine settings from a model's declared names and its path: which output to read and
 * whether to pool it, whether token_type_ids is fed, the logged hidden width, and a bracketed,
 * escaped list of names for log lines. Every name test is an exact match.
 */
#include "embedder_lib/ml/model_facts.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavo_embedder_lib::ml {
namespace {

bool contains(std::span<const std::string> names, std::string_view wanted) {
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

OutputChoice choose_embedding_output(std::span<const std::string> output_names) {
  // The tests run in this order, so "embeddings" wins even when "last_hidden_state" stands before
  // it in the list.
  if (contains(output_names, "embeddings")) return {"embeddings", false};
  if (contains(output_names, "last_hidden_state")) return {"last_hidden_state", true};
  // An empty list gives an empty name, still with pooling on.
  return {output_names.empty() ? std::string() : output_names.front(), true};
}

bool declares_token_type_ids(std::span<const std::string> input_names) {
  return contains(input_names, "token_type_ids");
}

std::size_t hidden_dim_for_path(std::string_view model_path) {
  // This is a plain substring test, so "small" anywhere in the path, a directory name included,
  // gives 384.
  return model_path.find("small") != std::string_view::npos ? 384 : 768;
}

std::string quoted_names(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    append_escaped(out, names[i]);
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tavo_embedder_lib::ml
