// Text from outside made safe to print on a terminal: its control characters shown as "?".
#pragma once

#include <string>
#include <string_view>

// `bytes` with every control character replaced by one "?": each C0 control byte, DEL, each
// UTF-8 sequence of a C1 control (U+0080 to U+009F), and each byte 0x80 to 0x9F that is not
// part of a well-formed UTF-8 sequence (a C1 control on a Latin-1 terminal; 0x9B starts a
// command there). Every other byte is kept where it is, so that text in UTF-8 and in Latin-1
// shows as it would unfiltered.
std::string terminal_text(std::string_view bytes);
