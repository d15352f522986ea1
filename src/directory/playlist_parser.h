// Recognition of PLS and M3U playlist bodies and the list of the addresses they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of the playlist `body` in their order, each as written (not resolved), when
// `body` is a PLS playlist ("[playlist]" with "FileN=" lines, ordered by N) or an M3U one
// ("#EXTM3U" first, or a plain list of one address a line); nothing when it is neither, an
// HLS playlist ("#EXT-X-" tags) and any body holding a control byte included. A byte-order
// mark, blank lines, comments and CRLF line ends are allowed. `content_type` is the media type
// that the server declared (empty when there is none): an M3U type lets a plain list name
// relative addresses, which a body alone does not make a playlist of. A recognised playlist
// may list no entry.
std::optional<std::vector<std::string>> parse_playlist(std::string_view body,
                                                       std::string_view content_type);

// Whether `prefix`, the first bytes of a body, may still be the start of a playlist: false
// once it holds a byte that no text playlist holds (a zero byte or another control byte).
bool may_start_playlist(std::string_view prefix);
