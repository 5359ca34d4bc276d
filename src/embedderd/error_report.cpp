/*
 * Formats an error and its chain of causes as text for a terminal. The first chain entry is the
 * message and the later ones are causes. A cause that spans several lines has its further lines
 * indented to its own first column.
 */
#include "embedderd/error_report.h"

#include <string_view>

#include <fmt/format.h>

namespace tavo_embedderd {
namespace {

// Appends `text`, continuing each further line of it after `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  // Each newline is kept and followed by the indent, so text ending in a newline ends with indent
  // blanks.
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
    out.append(text.substr(0, nl + 1));
    out.append(indent, ' ');
    text.remove_prefix(nl + 1);
  }
  out.append(text);
}

}  // namespace

std::string error_report(const tavo_embedder_lib::Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  // The chain is read as having at least one entry.
  out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += '\n';
      if (numbered) {
        // A right-aligned index of width 5 plus ": " fills 7 columns ("    0: "), which matches
        // the indent of 7 given to further lines.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
      } else {
        out += "    ";
        append_indented(out, chain[i], 4);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace tavo_embedderd
