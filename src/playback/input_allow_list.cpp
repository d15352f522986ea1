#include "playback/input_allow_list.h"

#include "common/address_scheme.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

namespace {

// A demuxer or protocol that opens further addresses by itself is listed only when each of
// those opens goes through the input's own opener (with its lists, time-out, certificate check
// and interrupt callback), as HLS's lists, segments and keys do. Concat, VobSub, DASH, image
// sequences and the "hls+", "gophers", "async" and "cache" protocols open theirs with options of
// their own, so they are left out.

// The containers of radio streams: over HTTP(S), RTMP (flv, live_flv), RTSP, MMS (asf), and
// what the segments of HLS radio use (MPEG-TS, fragmented MP4, packed AAC with ID3 tags, LATM,
// AC-3 and E-AC-3). The library's multi-name demuxers match by any of their names ("mov" is
// also mp4 and m4a, "matroska" also webm).
// HLS only over the web, where the opener holds its first list to the bound on list bodies.
constexpr const char* network_demuxers = "mp3,aac,ogg,flac,wav,mov,matroska,mpegts,asf,flv,"
                                         "live_flv,rtsp,loas,ac3,eac3,hls";
constexpr const char* non_web_demuxers = "mp3,aac,ogg,flac,wav,mov,matroska,mpegts,asf,flv,"
                                         "live_flv,rtsp,loas,ac3,eac3";

// A local file may also be any of these audio formats (and AVI, MPEG-PS and NUT, for video
// files with sound), each of which reads its own bytes only.
constexpr const char* local_only_demuxers =
    "aiff,ape,au,caf,w64,wv,tta,tak,mpc,mpc8,dsf,iff,amr,amrnb,amrwb,shn,voc,xwma,dts,dtshd,"
    "truehd,mlp,gsm,oma,qcp,vqf,rm,avi,mpeg,nut";

// The protocols that the player vouches for: HTTP(S) and what it runs on (tcp, tls, and
// httpproxy for a proxy from the environment), HLS's AES-128 (crypto), RTSP with RTP over UDP
// or TCP, RTMP, RTMPS and RTMPT (ffrtmphttp) and MMS over HTTP or TCP. No files, devices,
// pipes or local services: every address from the network, and every typed one that is no
// local file, is held to these.
constexpr const char* network_protocols =
    "http,https,tls,tcp,crypto,httpproxy,rtp,udp,rtsp,rtmp,rtmps,rtmpt,ffrtmphttp,mmsh,mmst";

// A local file typed by the user may also name local files (an HLS list its segments).
constexpr const char* local_only_protocols = "file";

const char* joined(const char* first, const char* second, std::string* storage) {
    *storage = std::string(first) + "," + second;
    return storage->c_str();
}

// What an RTSP input may open: its control connection, its media and its HTTP tunnel, but no
// TLS: the RTSP demuxer opens RTSPS, and the RTSPS address of a redirect, without a check. The
// demuxer takes "satip:" for RTSP too.
constexpr const char* rtsp_protocols = "tcp,udp,rtp,http,httpproxy";

} // namespace

bool is_local_file(const char* address) {
    const char* protocol = avio_find_protocol_name(address);
    return protocol && strcmp(protocol, "file") == 0;
}

input_allow_list allow_list_for(const char* address, bool from_network) {
    if (has_scheme(address, "rtsp") || has_scheme(address, "rtsps") ||
        has_scheme(address, "satip")) {
        return {non_web_demuxers, rtsp_protocols};
    }
    if (!from_network && is_local_file(address)) {
        static std::string demuxers, protocols;
        static const input_allow_list local = {
            joined(network_demuxers, local_only_demuxers, &demuxers),
            joined(network_protocols, local_only_protocols, &protocols)};
        return local;
    }
    if (has_scheme(address, "http") || has_scheme(address, "https")) {
        return {network_demuxers, network_protocols};
    }
    return {non_web_demuxers, network_protocols};
}

bool demuxer_allowed(const AVInputFormat* format, const char* demuxers) {
    return format && av_match_list(format->name, demuxers, ',') > 0;
}
