// The line that tells why a server's certificate was refused, and which lines of the media
// library's TLS layer count as a refusal.
#include "playback/library_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The library's reason as it logged it, made safe to print and cut to its bound.
TEST(certificate_refusal_line, gives_the_reason_printable_and_bounded) {
    struct refusal_case {
        const char* name;
        std::string reason;
        std::string line;
    };
    const std::string prefix = "Certificado TLS recusado: ";
    const std::string long_reason(certificate_reason_limit + 50, 'x');
    const refusal_case cases[] = {
        {"the line feed dropped", "Peer certificate failed verification\n",
         prefix + "Peer certificate failed verification\n"},
        {"no line feed", "The certificate's owner does not match hostname a.example",
         prefix + "The certificate's owner does not match hostname a.example\n"},
        {"control, escape, delete and high bytes", "host \x1b[2J\t\x7f\xc3\xa9\r\n",
         prefix + "host ?[2J?????\n"},
        {"a zero byte", std::string("a\0b", 3), prefix + "a?b\n"},
        {"cut to the bound", long_reason,
         prefix + std::string(certificate_reason_limit, 'x') + "\n"},
        {"exactly the bound", std::string(certificate_reason_limit, 'y') + "\n",
         prefix + std::string(certificate_reason_limit, 'y') + "\n"},
        {"empty", "", prefix + "\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(certificate_refusal_line(c.reason), c.line);
    }
}

TEST(is_certificate_refusal, tells_certificate_checks_from_other_tls_errors) {
    for (const char* refused :
         {"Peer certificate failed verification\n", "Unable to verify peer certificate: %s\n",
          "The certificate's owner does not match hostname %s\n",
          "Unsupported certificate type\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_TRUE(is_certificate_refusal(refused));
    }
    // A handshake that breaks or times out, and other errors of the TLS layer.
    for (const char* other : {"%s\n", "IO error: %s\n", "cert and key required\n",
                              "Peer certificate failed verification"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(is_certificate_refusal(other));
    }
}

} // namespace
