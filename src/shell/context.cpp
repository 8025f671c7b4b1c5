/*
 * Turns the embedded JSON into a Context and answers lookups on it. application_context reads the
 * identity, the windows and the permissions; a standard exception on the way becomes an error
 * text, so no half-filled Context gets out, and page is left empty for the caller to set. asset
 * matches an entry by its exact path and unpacks its brotli data anew on each call.
 */
#include "shell/context.h"

#include <exception>
#include <memory>

#include <brotli/decode.h>
#include <nlohmann/json.hpp>

#include "shell/embedded.h"

namespace quorel::shell {
namespace {

using nlohmann::json;

Result<std::string> decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("brotli: out of memory");
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult state = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t used = out.size();
    // Room for one round: 64 KiB plus four times the packed size, so 10,000 packed bytes get
    // 65,536 + 40,000 = 105,536. Output that doesn't fit takes another round, written behind the
    // first `used` bytes.
    out.resize(used + 64 * 1024 + size * 4);
    std::size_t available_out = out.size() - used;
    // Taken anew each round, since resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    state = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out now counts the bytes left unwritten; cutting them keeps out.size() equal to
    // what was decoded.
    out.resize(out.size() - available_out);
  }
  // All input was handed over at once, so a decoder still asking for more has a truncated stream
  // and fails here too.
  if (state != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
  return out;
}

// `at` throws on a missing member, while `value` falls back to the default in WindowConfig; a
// member of the wrong type throws either way.
WindowConfig read_window(const json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.at("url").get<std::string>();
  c.title = w.at("title").get<std::string>();
  c.width = w.at("width").get<double>();
  c.height = w.at("height").get<double>();
  c.transparent = w.value("transparent", c.transparent);
  c.decorations = w.value("decorations", c.decorations);
  c.always_on_top = w.value("alwaysOnTop", c.always_on_top);
  c.skip_taskbar = w.value("skipTaskbar", c.skip_taskbar);
  c.shadow = w.value("shadow", c.shadow);
  c.resizable = w.value("resizable", c.resizable);
  c.focus = w.value("focus", c.focus);
  c.visible = w.value("visible", c.visible);
  return c;
}

}  // namespace

bool Context::allows(std::string_view window, std::string_view operation) const {
  auto found = permissions.find(window);
  // A label without an entry is allowed nothing.
  return found != permissions.end() && found->second.count(std::string(operation)) > 0;
}

Result<Asset> Context::asset(std::string_view path) const {
  for (const auto& entry : page) {
    if (entry.path != path) continue;
    auto bytes = decompress(entry.brotli, entry.size);
    if (!bytes) return fail(bytes.error());
    return Asset{std::string(entry.content_type), std::move(*bytes)};
  }
  return fail("no asset at " + std::string(path));
}

Result<Context> application_context() {
  try {
    const json config = json::parse(embedded::app_config_json);
    Context context;
    const json& identity = config.at("identity");
    context.identity = {identity.at("productName").get<std::string>(), identity.at("identifier").get<std::string>(),
                        identity.at("version").get<std::string>()};
    for (const json& window : config.at("windows")) context.windows.push_back(read_window(window));
    for (const auto& [label, operations] : config.at("permissions").items()) {
      context.permissions[label] = operations.get<std::set<std::string>>();
    }
    return context;
  } catch (const std::exception& error) {
    return fail(std::string("application configuration: ") + error.what());
  }
}

}  // namespace quorel::shell
