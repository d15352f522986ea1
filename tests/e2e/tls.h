// TLS for the end-to-end tests: a throwaway certificate authority and server certificates made
// with the openssl command line, a private mount namespace in which the system's trust store
// also holds the test authority, and a loopback TLS server in front of an HTTP server.
#pragma once

#include "harness.h"

#include <memory>
#include <string>
#include <vector>

namespace e2e {

// What a server certificate is like; all but `good` must be refused.
enum class certificate_kind {
    good,                 // for 127.0.0.1 and localhost, signed by the intermediate, sent with it
    expired,              // as good, but no longer valid
    not_yet_valid,        // as good, but valid only from 2099 on
    wrong_host,           // for another host name only
    self_signed,          // for 127.0.0.1, signed by itself
    untrusted,            // for 127.0.0.1, signed by an authority that nobody trusts
    missing_intermediate, // as good, but sent without the intermediate certificate
};
const char* certificate_kind_name(certificate_kind kind);

// A root authority, an intermediate signed by it and one server certificate of each kind.
struct test_pki {
    temp_dir dir;
    std::string trust_dir; // holds ca-certificates.crt: the system's bundle plus the test root
    // The file that a server uses: its certificate chain, then its private key (PEM).
    std::string server_file(certificate_kind kind) const;
};
// Makes everything in `pki.dir`. Fails the current test (and returns false) when openssl fails.
bool make_test_pki(test_pki& pki);

// Makes `options` start the player in a private mount namespace (unshare --mount) where the
// trust folder of `pki` is mounted over /etc/ssl/certs, so that the media library and libcurl
// trust the test root as a system authority. The namespace checks that the mount took effect
// before it starts the player; if it cannot be made, or the check fails, the run ends with
// status 97 and "trust store not mounted" on standard error.
void trust_test_root(run_options& options, const test_pki& pki);
constexpr int untrusted_namespace_status = 97;

// How a `tls_server` takes a connection.
enum class handshake_kind {
    completes, // the TLS handshake, then the bytes go through
    never,     // accepts the connection and never answers
    broken,    // answers the client's first bytes with bytes that are no TLS, then closes
};

// A loopback TLS server with the chain and key of `server_file` in front of the HTTP server on
// `backend_port`: each connection's decrypted bytes go to a new connection of the backend,
// which is made only when the client has sent something, and the backend's answer goes back.
// With another `handshake` than `completes` neither the file nor the backend is used.
struct tls_server {
    tls_server(const std::string& server_file, int backend_port,
               handshake_kind handshake = handshake_kind::completes);
    ~tls_server();
    tls_server(const tls_server&) = delete;
    tls_server& operator=(const tls_server&) = delete;
    std::string url(const std::string& path = "/") const;
    int connections() const; // accepted so far
    void stop();

    int port = 0;
    struct state;
    std::shared_ptr<state> impl;
};

} // namespace e2e
