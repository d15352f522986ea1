// The scheme that an address names ("http" in "http://host/"), as RFC 3986 spells one: a letter,
// then letters, digits, "+", "-" or ".", then the colon.
#pragma once

#include <string_view>

// The scheme of `address`, as written, or empty when it names none (a path).
std::string_view address_scheme(std::string_view address);

// Whether `address` names `scheme` (lower case), in any case.
bool has_scheme(std::string_view address, std::string_view scheme);

// The schemes of stream addresses: what an address from the network (a station list, a
// playlist at any depth) may name. The layers they run on (tcp, tls, udp, rtp, crypto,
// httpproxy...) read options from an address of their own, so they are never one from there.
inline constexpr std::string_view stream_schemes[] = {"http",  "https", "rtsp", "rtmp",
                                                      "rtmps", "rtmpt", "mmsh", "mmst"};

// Whether `address` names one of `stream_schemes`, in any case.
bool is_stream_address(std::string_view address);
