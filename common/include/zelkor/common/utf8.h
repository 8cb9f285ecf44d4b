// UTF-8: checking, decoding one character at a time, and character
// boundaries. Texts are bytes in std::string_view; nothing here allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelkor::common {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes one UTF-8 character at `i`, advancing past it; an ill-formed byte
// gives U+FFFD and is skipped alone. `i` must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& i);

// True when byte `index` of the UTF-8 text starts a character or is its end.
bool is_utf8_boundary(std::string_view text, std::size_t index);

}  // namespace zelkor::common
