#pragma once
// The fixed catalogue of the four embedding models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo_embedder_lib::config {

enum class EmbedderModel : std::uint8_t { SmallInt8 = 0, SmallFp32 = 1, BaseInt8 = 2, BaseFp32 = 3 };

inline constexpr std::array<EmbedderModel, 4> kAllEmbedderModels = {
    EmbedderModel::SmallInt8, EmbedderModel::SmallFp32, EmbedderModel::BaseInt8,
    EmbedderModel::BaseFp32};

// 1 to 4: how clients choose a model.
constexpr std::uint8_t quality(EmbedderModel m) { return static_cast<std::uint8_t>(m) + 1; }

constexpr std::string_view label(EmbedderModel m) {
  constexpr std::string_view kLabels[] = {"Fast", "Balanced", "Quality", "Best"};
  return kLabels[static_cast<std::size_t>(m)];
}

constexpr std::size_t dimensions(EmbedderModel m) {
  return static_cast<std::uint8_t>(m) < 2 ? 384 : 768;
}

// The variant's own name, as used in messages.
constexpr std::string_view debug_name(EmbedderModel m) {
  constexpr std::string_view kNames[] = {"SmallInt8", "SmallFp32", "BaseInt8", "BaseFp32"};
  return kNames[static_cast<std::size_t>(m)];
}

// Whether the model's vectors are returned quantised to 8 bits.
constexpr bool is_int8(EmbedderModel m) {
  return m == EmbedderModel::SmallInt8 || m == EmbedderModel::BaseInt8;
}

}  // namespace tavo_embedder_lib::config
