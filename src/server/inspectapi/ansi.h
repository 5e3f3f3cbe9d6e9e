// inspectapi ansi: console text (terminal output) as HTML for the console
// page and its stream.
#pragma once

#include <string>
#include <string_view>

namespace vyro::inspectapi {

// The text as HTML: "&", "'", "<", ">" and '"' become character references;
// each select-graphic-rendition sequence (ESC "[" codes "m") ends the open
// span and opens one styled with the state so far (bold, faint, italic,
// underline, the 16 foreground and background colours; 0 or no code resets
// it, 39 and 49 reset a colour). Other escape sequences and the other
// control characters but tab and line feed are dropped. Every span opened
// is closed at the end.
std::string ConsoleToHTML(std::string_view text);

}  // namespace vyro::inspectapi
