// What an input may open: the demuxers and the protocols allowed for each kind of address.
#pragma once

struct AVInputFormat;

// The two lists that go with an input to every demuxer and protocol it opens in turn, in the
// media library's form (names separated by commas).
struct input_allow_list {
    const char* demuxers;  // the library's "format_whitelist"
    const char* protocols; // the library's "protocol_whitelist"
};

// The allow-list for `address`. A local file typed by the user may use every audio format that
// reads nothing but its own bytes and the local protocol besides the network ones; any other
// address (typed, from a station list or a playlist) may use the radio containers and the
// network protocols only, and an RTSP address no TLS, which its demuxer would not check.
input_allow_list allow_list_for(const char* address, bool from_network);

// Whether `format` is one of `demuxers`.
bool demuxer_allowed(const AVInputFormat* format, const char* demuxers);

// Whether `address` is a local file (the media library's "file" protocol).
bool is_local_file(const char* address);
