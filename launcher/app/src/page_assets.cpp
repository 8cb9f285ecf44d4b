/*
 * Gathers the generated page files and their script hashes into one EmbeddedAssets value.
 */
#include "zelkor/launcher/page_assets.h"

namespace zelkor::launcher {

shell::EmbeddedAssets page_assets() {
  shell::EmbeddedAssets assets;
  assets.entries = page_files();
  for (std::string_view hash : page_script_hashes()) assets.script_hashes.emplace_back(hash);
  return assets;
}

}  // namespace zelkor::launcher
