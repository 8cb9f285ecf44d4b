// UTF-8: checking, decoding one character at a time, and character
// boundaries, and a lossy conversion. Texts are bytes in std::string_view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::common {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes one UTF-8 character at `i`, advancing past it; an ill-formed byte
// gives U+FFFD and is skipped alone. `i` must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& i);

// True when byte `index` of the UTF-8 text starts a character or is its end.
bool is_utf8_boundary(std::string_view text, std::size_t index);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zelkor::common
