// read_install_state on arbitrary file contents. The record it reads must
// survive write_install_state and a second read unchanged.
#include <unistd.h>

#include <filesystem>

#include "fuzz_support.h"
#include "zelkor/patch/install_state.h"

namespace fs = std::filesystem;
using zelkor::patch::InstallState;

namespace {

// One folder per process, removed at exit.
struct Scratch {
  fs::path folder;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelkor-fuzz-state-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) zelkor::fuzz::violated("mkdtemp", pattern);
    folder = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const fs::path input = scratch.folder / "input.json";
  const fs::path output = scratch.folder / "state" / ".zelkor-state.json";
  const std::string_view text = zelkor::fuzz::as_text(data, size);

  auto written = zelkor::common::write_file(input, text);
  ZELKOR_FUZZ_CHECK(written.has_value(), written ? "" : written.error().chain());

  auto state = zelkor::patch::read_install_state(input);
  if (!state) {
    // Bytes that are not UTF-8 are refused by the file read, before any JSON.
    if (!zelkor::common::is_valid_utf8(text)) {
      ZELKOR_FUZZ_CHECK(!state.error().message().empty(), text);
    } else {
      ZELKOR_FUZZ_CHECK(zelkor::fuzz::is_located_error(state.error()), state.error().message());
    }
    return 0;
  }
  // A regular file stands at the path, so "no state" is never the answer.
  ZELKOR_FUZZ_CHECK(state->has_value(), text);
  ZELKOR_FUZZ_CHECK(zelkor::fuzz::independent_parser_accepts(text), text);

  auto rewritten = zelkor::patch::write_install_state(**state, output);
  ZELKOR_FUZZ_CHECK(rewritten.has_value(), rewritten ? "" : rewritten.error().chain());
  auto again = zelkor::patch::read_install_state(output);
  ZELKOR_FUZZ_CHECK(again.has_value() && again->has_value(), text);
  ZELKOR_FUZZ_CHECK(**again == **state, text);
  return 0;
}
