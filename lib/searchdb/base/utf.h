// searchdb base: UTF-8 / UTF-16 conversion. Ill-formed input becomes U+FFFD;
// both functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace searchdb::base {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
void AppendUtf8(std::string& out, char32_t c);

}  // namespace searchdb::base
