// Manifest::deserialize on arbitrary bytes. An accepted manifest must come
// back equal from both of its written forms; a refused one must say why.
#include "fuzz_support.h"
#include "zelkor/patch/manifest.h"

using zelkor::patch::Manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkor::fuzz::as_text(data, size);
  auto manifest = Manifest::deserialize(text);
  if (!manifest) {
    ZELKOR_FUZZ_CHECK(zelkor::fuzz::is_located_error(manifest.error()), manifest.error().message());
    return 0;
  }
  ZELKOR_FUZZ_CHECK(zelkor::fuzz::independent_parser_accepts(text), text);

  const std::string compact = manifest->serialize();
  auto from_compact = Manifest::deserialize(compact);
  ZELKOR_FUZZ_CHECK(from_compact.has_value(), compact);
  ZELKOR_FUZZ_CHECK(*from_compact == *manifest, compact);
  ZELKOR_FUZZ_CHECK(from_compact->serialize() == compact, compact);

  const std::string pretty = manifest->serialize_pretty();
  auto from_pretty = Manifest::deserialize(pretty);
  ZELKOR_FUZZ_CHECK(from_pretty.has_value(), pretty);
  ZELKOR_FUZZ_CHECK(*from_pretty == *manifest, pretty);

  // The paths a manifest carries are judged where they are joined; the rule
  // must give an answer for any of them.
  for (const auto& file : manifest->files) {
    auto valid = zelkor::patch::validate_manifest_path(file.path);
    ZELKOR_FUZZ_CHECK(valid || !valid.error().message().empty(), file.path);
  }
  return 0;
}
