#pragma once

// Filled by the build (scripts/embed_assets.py): the page's assets, Brotli-compressed, in an object only
// the programs that serve the page link; the application configuration's JSON text and the licence
// agreement byte for byte (config/EULA.md) in another, which every program links.
#include <cstddef>
#include <string_view>

namespace quorel::shell::embedded {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view content_type;
  const unsigned char* brotli;
  std::size_t size;
};

extern const EmbeddedAsset assets[];
extern const std::size_t asset_count;
extern const std::string_view app_config_json;
extern const std::string_view eula_markdown;

}  // namespace quorel::shell::embedded
