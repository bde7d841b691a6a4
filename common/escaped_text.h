// Text from outside shown in a message: every byte visible, a long piece cut
// short, so that a quoted line neither drives the terminal nor floods it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace speedlab {

// Bytes as a C string literal would show them: printable ASCII as is,
// everything else escaped ("\n", "\x00").
std::string escape_bytes(std::string_view bytes);

// The most of a line a message quotes, escaped: enough to recognise it.
constexpr std::size_t kQuotedBytes = 100;

// The text escaped between double quotes, at most `limit` characters of it;
// a longer one is cut there and its length in bytes said:
// "0.0005,1e3,..." (104857600 bytes).
std::string quote_excerpt(std::string_view text, std::size_t limit = kQuotedBytes);

}  // namespace speedlab
