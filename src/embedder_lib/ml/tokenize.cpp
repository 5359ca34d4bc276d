/*
 * Loads a tokenizer definition and turns texts or text pairs into padded 64-bit input arrays for a
 * model. Loading reads the whole file, checks that it is UTF-8, parses it as JSON and builds a
 * tokenizer that is shared read-only. Each encode function asks the tokenizer for encodings capped
 * at max_length, then packs them into three zero-filled arrays of the same shape. The run variants
 * first split the encodings into consecutive runs with split_runs, which works from their lengths,
 * max_length and budget. Each run is then packed on its own, so a run is only as wide as its own
 * longest encoding.
 */
#include "embedder_lib/ml/tokenize.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "embedder_lib/ml/run_split.h"
#include "embedder_lib/utf8.h"
#include "json/reader.h"
#include "tokenizers/tokenizer.h"

namespace tavo_embedder_lib::ml::tokenize {

namespace {

// Closes the descriptor it holds.
struct Fd {
  // A negative value holds nothing, so a failed open (-1) reaches the destructor and is skipped
  // there.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file in 64 KiB chunks until read returns 0, so an empty file gives an empty string;
// failures carry only the OS message, which load_tokenizer prefixes.
std::expected<std::string, std::string> read_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(Error::from_os(errno).message());
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal before any data arrived is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_os(errno).message());
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes the encodings into zero-filled [batch, L] arrays, L the smaller of the longest
// encoding and max_length; each row keeps its first L tokens, and padding stays 0.
InputArrays build_arrays(std::span<const tokenizers::Encoding> encodings, std::size_t max_length) {
  std::size_t longest = 0;
  for (const auto& e : encodings) longest = std::max(longest, e.size());
  const std::size_t rows = encodings.size();
  // Example: encodings of lengths 5 and 9 with max_length 8 give cols 8; row 0 fills 5 columns and
  // keeps 3 zeros, and row 1 keeps its first 8 tokens. No encodings give 0 by 0 arrays with empty
  // data.
  const std::size_t cols = std::min(longest, max_length);
  InputArrays out;
  for (Int64Array* a : {&out.input_ids, &out.attention_mask, &out.token_type_ids}) {
    // Zero-filling every array first leaves ids, mask and type ids all 0 in the padding positions,
    // so only real tokens are written below.
    a->data.assign(rows * cols, 0);
    a->rows = rows;
    a->cols = cols;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& e = encodings[i];
    // Since cols never exceeds the longest encoding, only max_length can cut a row short here.
    const std::size_t n = std::min(e.size(), cols);
    std::int64_t* ids = out.input_ids.data.data() + i * cols;
    std::int64_t* mask = out.attention_mask.data.data() + i * cols;
    std::int64_t* types = out.token_type_ids.data.data() + i * cols;
    for (std::size_t j = 0; j < n; ++j) {
      ids[j] = static_cast<std::int64_t>(e.ids[j]);
      mask[j] = static_cast<std::int64_t>(e.attention_mask[j]);
      types[j] = static_cast<std::int64_t>(e.type_ids[j]);
    }
  }
  return out;
}

// The arrays of consecutive runs over `encodings`, split by split_runs.
std::vector<InputArrays> build_runs(const std::vector<tokenizers::Encoding>& encodings,
                                    std::size_t max_length, std::size_t budget) {
  std::vector<std::size_t> lengths;
  lengths.reserve(encodings.size());
  // These are the encodings' own sizes; split_runs also receives max_length to size each run's
  // padded width.
  for (const auto& e : encodings) lengths.push_back(e.size());
  const std::vector<std::size_t> runs = split_runs(lengths, max_length, budget);
  std::vector<InputArrays> out;
  out.reserve(runs.size());
  const std::span<const tokenizers::Encoding> all(encodings);
  std::size_t first = 0;
  for (const std::size_t rows : runs) {
    // first accumulates the row counts, so each run starts where the previous one ended, and its
    // width comes from its own rows alone.
    out.push_back(build_arrays(all.subspan(first, rows), max_length));
    first += rows;
  }
  return out;
}

}  // namespace

// Steps run in order, and the first failure ends the load with "Failed to load tokenizer: "
// followed by its cause: file read, UTF-8 check, JSON parse, then tokenizer build.
std::expected<Tokenizer, Error> load_tokenizer(const std::string& path) {
  auto fail = [](const std::string& cause) {
    return std::unexpected(Error("Failed to load tokenizer: " + cause));
  };
  auto text = read_file(path);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto json = tavo_json::parse(*text);
  if (!json) return fail(json.error().display());
  auto tokenizer = tokenizers::Tokenizer::from_json(*json);
  if (!tokenizer) return fail(tokenizer.error());
  // The built tokenizer is moved into a shared pointer to const, so threads holding copies only
  // read it.
  return std::make_shared<const tokenizers::Tokenizer>(std::move(*tokenizer));
}

std::expected<InputArrays, Error> encode_batch(const Tokenizer& tokenizer,
                                               std::span<const std::string_view> texts,
                                               std::size_t max_length) {
  // The tokenizer is given max_length as well, and build_arrays caps the width at max_length
  // again.
  auto encodings = tokenizer->encode_batch(texts, max_length);
  if (!encodings) return std::unexpected(Error("Tokenization failed: " + encodings.error()));
  return build_arrays(*encodings, max_length);
}

std::expected<InputArrays, Error> encode_pairs(
    const Tokenizer& tokenizer, std::span<const std::pair<std::string_view, std::string_view>> pairs,
    std::size_t max_length) {
  auto encodings = tokenizer->encode_pair_batch(pairs, max_length);
  if (!encodings) return std::unexpected(Error("Pair tokenization failed: " + encodings.error()));
  return build_arrays(*encodings, max_length);
}

std::expected<std::vector<InputArrays>, Error> encode_batch_runs(
    const Tokenizer& tokenizer, std::span<const std::string_view> texts, std::size_t max_length,
    std::size_t budget) {
  // The run variants use the same error texts as encode_batch and encode_pairs, so a caller cannot
  // tell from a failure which form was called.
  auto encodings = tokenizer->encode_batch(texts, max_length);
  if (!encodings) return std::unexpected(Error("Tokenization failed: " + encodings.error()));
  return build_runs(*encodings, max_length, budget);
}

std::expected<std::vector<InputArrays>, Error> encode_pair_runs(
    const Tokenizer& tokenizer,
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::size_t max_length,
    std::size_t budget) {
  auto encodings = tokenizer->encode_pair_batch(pairs, max_length);
  if (!encodings) return std::unexpected(Error("Pair tokenization failed: " + encodings.error()));
  return build_runs(*encodings, max_length, budget);
}

}  // namespace tavo_embedder_lib::ml::tokenize
