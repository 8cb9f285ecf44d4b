// zelkor-publish-fixture: publishes a folder as a build.
//
//   zelkor-publish-fixture --source DIR --out DIR --base-url URL
//       [--manifest NAME] [--gzip] [--chunk-size BYTES] [--fixed] [--level N]
//       [--channel C] [--version V] [--build-id B] [--exe PATH]
//
// Writes the chunk objects under OUT and the manifest as OUT/NAME
// (default manifest.json, or manifest.json.gz with --gzip).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelkor/devserver/fixtures.h"

// Flags are parsed in one pass. A flag that takes a value matches only when another argument
// follows; otherwise it falls through to the usage branch.
int main(int argc, char** argv) {
  zelkor::devserver::PublishOptions options;
  std::string source, out, manifest_name;
  bool gzip = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--gzip") {
      gzip = true;
    } else if (arg == "--fixed") {
      options.chunking = zelkor::devserver::Chunking::fixed;
    } else if (has_value && arg == "--source") {
      source = argv[++i];
    } else if (has_value && arg == "--out") {
      out = argv[++i];
    } else if (has_value && arg == "--base-url") {
      options.chunk_base_url = argv[++i];
    } else if (has_value && arg == "--manifest") {
      manifest_name = argv[++i];
    } else if (has_value && arg == "--chunk-size") {
      // Non-numeric text parses as 0, which publish_files then refuses with an error instead of
      // chunking.
      options.chunk_size = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (has_value && arg == "--level") {
      // Non-numeric text gives level 0, which zstd treats as its default level.
      options.zstd_level = std::atoi(argv[++i]);
    } else if (has_value && arg == "--channel") {
      options.channel = argv[++i];
    } else if (has_value && arg == "--version") {
      options.version = argv[++i];
    } else if (has_value && arg == "--build-id") {
      options.build_id = argv[++i];
    } else if (has_value && arg == "--exe") {
      options.launch_exe = argv[++i];
    } else {
      // An unknown flag, or a value flag with nothing after it, clears source, so the check below
      // prints usage and exits with 2.
      source.clear();
      break;
    }
  }
  if (source.empty() || out.empty()) {
    std::fprintf(stderr,
                 "usage: zelkor-publish-fixture --source DIR --out DIR --base-url URL [--manifest NAME] [--gzip]\n"
                 "       [--chunk-size BYTES] [--fixed] [--level N] [--channel C] [--version V] [--build-id B]\n"
                 "       [--exe PATH]\n");
    return 2;
  }
  // The default name follows --gzip. A name given with --manifest is used as is, even with --gzip.
  if (manifest_name.empty()) manifest_name = gzip ? "manifest.json.gz" : "manifest.json";

  auto build = zelkor::devserver::publish_folder(source, options, out);
  if (!build) {
    std::fprintf(stderr, "%s\n", build.error().chain().c_str());
    return 1;
  }
  // The manifest is written only after every chunk object is in place under out, so it never names
  // an object that was not written.
  if (auto written = zelkor::devserver::write_manifest(*build, std::filesystem::path(out) / manifest_name, gzip);
      !written) {
    std::fprintf(stderr, "%s\n", written.error().chain().c_str());
    return 1;
  }
  // chunk_count counts every chunk reference, while object_count counts only the distinct objects
  // stored.
  std::printf("%zu files, %zu chunks, %zu objects, %llu stored bytes\n", build->manifest.files.size(),
              build->chunk_count, build->object_count, static_cast<unsigned long long>(build->stored_bytes));
  return 0;
}
