// The media library's log, kept off the terminal; a refused server certificate's reason is kept
// for the set-up under way.
#pragma once

#include <string>
#include <string_view>

// A refused certificate's reason is cut to this many bytes.
constexpr size_t certificate_reason_limit = 200;

// Sends the media library's log to the player instead of standard error: nothing is printed,
// and the reason for a server certificate that its TLS layer refuses is kept until
// `take_certificate_refusal`. Called once, before any input is opened.
void capture_library_log();

// Whether `format`, the format of a line that the media library's TLS layer logged, is one of
// its texts for a server certificate that it refused (untrusted, expired, the wrong host).
bool is_certificate_refusal(const char* format);

// The line that tells the user why a server was refused: "Certificado TLS recusado: %s\n" with
// `reason` as the media library logged it, without its line feed, every byte outside printable
// ASCII replaced by "?", at most `certificate_reason_limit` bytes of it.
std::string certificate_refusal_line(std::string_view reason);

// Forgets a refusal kept so far: called as a set-up starts.
void forget_certificate_refusal();

// The reason for the last certificate refused since `forget_certificate_refusal`, and forgets
// it; empty when none was.
std::string take_certificate_refusal();
