#include "playback/library_log.h"

#include "common/plain_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The library's log callback takes no user data, so what it keeps lives here, apart from the
// record of any open. It may be called on the library's own threads too, hence the lock.
struct certificate_refusal_slot {
    std::mutex lock;
    std::string reason; // the last refusal's, empty when none
};

certificate_refusal_slot& refusal_slot() {
    static certificate_refusal_slot slot;
    return slot;
}

void keep_certificate_refusal(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR || !object || !format || !is_certificate_refusal(format)) {
        return;
    }
    // The TLS layer logs as its connection, whose name is that of its protocol.
    const AVClass* log_class = *static_cast<const AVClass**>(object);
    if (!log_class || !log_class->item_name || strcmp(log_class->item_name(object), "tls") != 0) {
        return;
    }
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    certificate_refusal_slot& slot = refusal_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.reason = text;
}

} // namespace

void capture_library_log() {
    // Error lines are the only ones that the callback looks at; it prints none of them.
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(keep_certificate_refusal);
}

bool is_certificate_refusal(const char* format) {
    // GnuTLS's checks after the handshake, as the library's TLS layer words them.
    static const char* const refusals[] = {
        "Peer certificate failed verification\n",
        "Unable to verify peer certificate: %s\n",
        "The certificate's owner does not match hostname %s\n",
        "Unsupported certificate type\n",
    };
    for (const char* refusal : refusals) {
        if (strcmp(format, refusal) == 0) {
            return true;
        }
    }
    return false;
}

std::string certificate_refusal_line(std::string_view reason) {
    if (reason.ends_with('\n')) {
        reason.remove_suffix(1);
    }
    std::string line = "Certificado TLS recusado: ";
    for (char c : reason.substr(0, certificate_reason_limit)) {
        auto byte = static_cast<unsigned char>(c);
        line += byte < 0x80 && !control_character(byte) ? c : '?';
    }
    line += '\n';
    return line;
}

void forget_certificate_refusal() {
    certificate_refusal_slot& slot = refusal_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.reason.clear();
}

std::string take_certificate_refusal() {
    certificate_refusal_slot& slot = refusal_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    std::string reason;
    reason.swap(slot.reason);
    return reason;
}
