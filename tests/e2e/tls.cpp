// TLS for the end-to-end tests: certificates made with the openssl command line, the test root
// trusted through a private mount namespace, and a loopback TLS server in front of HTTP.
#include "tls.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

// Builds a throwaway certificate tree by running openssl, lets a launched program trust its root,
// and relays TLS connections to a plain loopback port. make_test_pki has to succeed first: it
// writes one PEM file per certificate kind, which tls_server then loads, and the folder that
// trust_test_root mounts. The server's acceptor thread starts one thread for each connection it
// accepts. These threads share one state object and notice a stop by polling its flag.
struct kind_entry {
    certificate_kind kind;
    const char* name;
};
// The names double as file stems. A kind left out of this table gets the name "?" and so the file
// "?.server.pem".
constexpr kind_entry kinds[] = {
    {certificate_kind::good, "good"},
    {certificate_kind::expired, "expired"},
    {certificate_kind::not_yet_valid, "not_yet_valid"},
    {certificate_kind::wrong_host, "wrong_host"},
    {certificate_kind::self_signed, "self_signed"},
    {certificate_kind::untrusted, "untrusted"},
    {certificate_kind::missing_intermediate, "missing_intermediate"},
};

// One openssl run in `dir`; false (and the current test failed) when it fails.
bool openssl(const test_pki& pki, const std::string& args) {
    // The arguments reach the shell unquoted, so names and extensions passed in must hold no
    // spaces or shell characters. The log is overwritten by each run, so after a failure it holds
    // only the failing one.
    std::string command = "cd '" + pki.dir.path + "' && openssl " + args + " >openssl.log 2>&1";
    int status = shell(command);
    if (status != 0) {
        ADD_FAILURE() << command << "\n" << read_file(pki.dir.file("openssl.log"));
        return false;
    }
    return true;
}

// -nodes leaves the key unencrypted, so neither a later signing run nor the server's load stops to
// ask for a passphrase.
constexpr const char* new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A certificate request for `name` with a fresh key in NAME.key, then the certificate signed by
// `issuer` (NAME of its .pem and .key) with the extensions `extensions`, valid for `days`.
bool signed_certificate(const test_pki& pki, const std::string& name, const std::string& issuer,
                        const std::string& extensions, int days) {
    // Extensions come from a file because `x509 -req` does not take them over from the request by
    // default.
    write_file(pki.dir.file(name + ".ext"), extensions);
    // The issuer's .pem and .key must already be in the folder. A negative `days` puts the end of
    // validity in the past: -1 gives a certificate that ran out a day ago.
    return openssl(pki, "req " + std::string(new_key) + " -keyout " + name + ".key -out " + name +
                            ".csr -subj /CN=" + name) &&
           openssl(pki, "x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                            ".key -CAcreateserial -days " + std::to_string(days) + " -extfile " +
                            name + ".ext -out " + name + ".pem");
}

// A certificate for `name` signed by `issuer` that becomes valid only in 2099: `openssl x509`
// counts validity from now, `openssl ca` takes a start date.
bool future_certificate(const test_pki& pki, const std::string& name, const std::string& issuer,
                        const std::string& extensions) {
    // `openssl ca` needs a database, a serial file and a configuration. They are written anew on
    // each call, so each call starts from an empty database and serial 1000.
    write_file(pki.dir.file(name + ".ext"), extensions);
    write_file(pki.dir.file("index.txt"), "");
    write_file(pki.dir.file("serial"), "1000\n");
    write_file(pki.dir.file("ca.cnf"), "[ca]\ndefault_ca = issuer\n[issuer]\n"
                                       "database = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                       "default_md = sha256\npolicy = any\n"
                                       "unique_subject = no\n[any]\ncommonName = supplied\n");
    // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
    // .pem, which is later joined into a server file. The start date reads as year, month, day and
    // time: midnight UTC on 1 January 2099.
    return openssl(pki, "req " + std::string(new_key) + " -keyout " + name + ".key -out " + name +
                            ".csr -subj /CN=" + name) &&
           openssl(pki, "ca -batch -notext -config ca.cnf -cert " + issuer + ".pem -keyfile " +
                            issuer + ".key -in " + name + ".csr -startdate 20990101000000Z" +
                            " -enddate 20991231000000Z -extfile " + name + ".ext -out " + name +
                            ".pem");
}

bool self_signed_authority(const test_pki& pki, const std::string& name,
                           const std::string& extensions) {
    return openssl(pki, "req -x509 " + std::string(new_key) + " -keyout " + name + ".key -out " +
                            name + ".pem -days 2 -subj /CN=" + name + " -addext " + extensions);
}

} // namespace

const char* certificate_kind_name(certificate_kind kind) {
    for (const kind_entry& entry : kinds) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "?";
}

// For `good` this is good.server.pem, kept apart from good.pem, which holds the certificate alone.
std::string test_pki::server_file(certificate_kind kind) const {
    return dir.file(std::string(certificate_kind_name(kind)) + ".server.pem");
}

bool make_test_pki(test_pki& pki) {
    const std::string authority = "basicConstraints=critical,CA:TRUE\n"
                                  "keyUsage=critical,keyCertSign,cRLSign\n";
    const std::string loopback = "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                 "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // The order matters: each issuer is made before the certificates it signs, and the chain stops
    // at the first run that fails. nobodys-root signs like a real authority but is never added to
    // the trust bundle below.
    if (!self_signed_authority(pki, "veltramonde-test-root", "basicConstraints=critical,CA:TRUE") ||
        !self_signed_authority(pki, "nobodys-root", "basicConstraints=critical,CA:TRUE") ||
        !signed_certificate(pki, "veltramonde-test-intermediate", "veltramonde-test-root",
                            authority, 2) ||
        !signed_certificate(pki, "good", "veltramonde-test-intermediate", loopback, 2) ||
        !signed_certificate(pki, "expired", "veltramonde-test-intermediate", loopback, -1) ||
        !future_certificate(pki, "not_yet_valid", "veltramonde-test-intermediate", loopback) ||
        !signed_certificate(pki, "wrong_host", "veltramonde-test-intermediate",
                            "subjectAltName=DNS:elsewhere.invalid\nbasicConstraints=CA:FALSE\n",
                            2) ||
        !signed_certificate(pki, "untrusted", "nobodys-root", loopback, 2) ||
        !openssl(pki, "req -x509 " + std::string(new_key) +
                          " -keyout self_signed.key -out self_signed.pem -days 2"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1")) {
        return false;
    }
    std::string intermediate = read_file(pki.dir.file("veltramonde-test-intermediate.pem"));
    // The certificate must come first: OpenSSL takes the first one in a chain file as the server's
    // own and those after it as the chain. The key can share the file because the key loader looks
    // for its own PEM block.
    auto server = [&](certificate_kind kind, const std::string& name, bool with_intermediate) {
        write_file(pki.server_file(kind), read_file(pki.dir.file(name + ".pem")) +
                                              (with_intermediate ? intermediate : "") +
                                              read_file(pki.dir.file(name + ".key")));
    };
    server(certificate_kind::good, "good", true);
    server(certificate_kind::expired, "expired", true);
    server(certificate_kind::not_yet_valid, "not_yet_valid", true);
    server(certificate_kind::wrong_host, "wrong_host", true);
    server(certificate_kind::self_signed, "self_signed", false);
    server(certificate_kind::untrusted, "untrusted", false);
    // The same certificate and key as `good`; the absent intermediate is the only difference, so a
    // client that knows just the root cannot build the path.
    server(certificate_kind::missing_intermediate, "good", false);

    pki.trust_dir = pki.dir.file("trust");
    // The system's roots are kept and the test root is appended, since the mounted folder hides
    // the whole of /etc/ssl/certs from the launched program.
    std::string system_bundle = read_file("/etc/ssl/certs/ca-certificates.crt");
    if (shell("mkdir -p '" + pki.trust_dir + "'") != 0) {
        ADD_FAILURE() << "cannot make " << pki.trust_dir;
        return false;
    }
    write_file(pki.trust_dir + "/ca-certificates.crt",
               system_bundle + read_file(pki.dir.file("veltramonde-test-root.pem")));
    return true;
}

// Needs the trust_dir that make_test_pki sets. In the script, the second "sh" becomes $0 and
// trust_dir $1; `shift` drops the latter, so `exec` runs the command line that follows. A failed
// mount and a failed comparison both end in untrusted_namespace_status. The mount lives in the
// namespace made by unshare, so the test program's own view stays as it was.
void trust_test_root(run_options& options, const test_pki& pki) {
    // A bind mount of the folder, not of the bundle alone: a mount of a single file is detached
    // when something replaces that file.
    options.launcher = {
        "unshare",
        "--mount",
        "sh",
        "-c",
        "mount --bind \"$1\" /etc/ssl/certs && "
        "cmp -s \"$1/ca-certificates.crt\" /etc/ssl/certs/ca-certificates.crt || "
        "{ echo 'trust store not mounted' >&2; exit " +
            std::to_string(untrusted_namespace_status) + "; }; shift; exec \"$@\"",
        "sh",
        pki.trust_dir,
    };
}

// Held by shared_ptr from the server object and its threads, so the context is freed only when the
// last holder lets go. The plain fields are set before the acceptor starts and only read by the
// threads; `connections` is guarded by `lock`.
struct tls_server::state {
    handshake_kind handshake = handshake_kind::completes;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int backend_port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::mutex lock;
    std::vector<std::thread> connections;
    std::thread acceptor;
    // SSL_CTX_free accepts null, which is what the context stays for handshakes that never
    // complete.
    ~state() { SSL_CTX_free(context); }
};

namespace {

// send may take only part of the data, so this goes on from where it stopped. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE.
bool send_bytes(int socket, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = send(socket, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until `fd` is readable or the server stops; false when it stops.
bool wait_readable(const tls_server::state& s, int fd) {
    while (!s.stopping) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both go round again, so a stop is noticed within about 50 ms.
        // A hangup also counts as readable; the following recv then reports it.
        if (poll(&p, 1, 50) > 0) {
            return true;
        }
    }
    return false;
}

// Leaves `client` open on every path; the thread that calls it closes the socket.
void serve_connection(tls_server::state& s, int client) {
    if (s.handshake == handshake_kind::never) {
        // Holds the connection without a word until the client gives up or the server stops.
        char byte;
        while (wait_readable(s, client) && recv(client, &byte, 1, 0) > 0) {
        }
        return;
    }
    if (s.handshake == handshake_kind::broken) {
        char hello[512];
        // Waits for the client's first bytes, then answers in plain text where a TLS record is
        // due, so the client's handshake fails. 28 is the length of the reply: 24 characters and
        // two line ends.
        if (wait_readable(s, client) && recv(client, hello, sizeof hello, 0) > 0) {
            send_bytes(client, "HTTP/1.0 400 Bad Request\r\n\r\n", 28);
        }
        return;
    }
    if (!s.context) {
        return;
    }
    // A client that stops in the middle of its handshake must not hold the server's stop.
    timeval limit{5, 0};
    // The limit stays in force after the handshake, so an SSL_read that has only part of a record
    // also gives up after 5 seconds.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* tls = SSL_new(s.context);
    SSL_set_fd(tls, client);
    int backend = -1;
    if (SSL_accept(tls) == 1) {
        // 16384 bytes is the most plaintext a TLS record carries, so one read can take a whole
        // record.
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll is
            // skipped while some are pending. Until a backend exists only the first entry is
            // polled, and the second keeps revents at 0.
            if (SSL_pending(tls) == 0 && poll(fds, backend < 0 ? 1 : 2, 50) <= 0) {
                if (s.stopping) {
                    break;
                }
                continue;
            }
            if (SSL_pending(tls) > 0 || fds[0].revents) {
                int n = SSL_read(tls, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                // The backend is connected only when the first decrypted bytes arrive, so a client
                // that leaves after its handshake never reaches it.
                if (backend < 0 && (backend = connect_loopback(s.backend_port)) < 0) {
                    break;
                }
                if (!send_bytes(backend, buffer, static_cast<size_t>(n))) {
                    break;
                }
            }
            if (backend >= 0 && fds[1].revents) {
                ssize_t n = recv(backend, buffer, sizeof buffer, 0);
                // The backend closing its side ends the relay too, which is how an HTTP response
                // without a length marks its end.
                if (n <= 0 || SSL_write(tls, buffer, static_cast<int>(n)) <= 0) {
                    break;
                }
            }
        }
        // Sends the TLS closing alert, by which a client tells a finished response from one cut
        // short. It does not wait for the client's own.
        SSL_shutdown(tls);
    }
    SSL_free(tls);
    if (backend >= 0) {
        close(backend);
    }
}

} // namespace

tls_server::tls_server(const std::string& server_file, int backend_port, handshake_kind handshake)
    : impl(std::make_shared<state>()) {
    // A client that goes away in the middle of a write must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    impl->backend_port = backend_port;
    impl->handshake = handshake;
    // The other handshake kinds never read `server_file`.
    if (handshake == handshake_kind::completes) {
        impl->context = SSL_CTX_new(TLS_server_method());
        if (!impl->context ||
            SSL_CTX_use_certificate_chain_file(impl->context, server_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl->context, server_file.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            ADD_FAILURE() << "cannot load " << server_file << ": "
                          << ERR_error_string(ERR_get_error(), nullptr);
            return;
        }
    }
    // `port` is filled in here, so url() is of use only after this succeeds.
    impl->listener = listen_loopback(&port);
    if (impl->listener < 0) {
        return;
    }
    // The thread holds its own reference to the state rather than `this`. Waiting before each
    // accept keeps it from blocking there past a stop.
    impl->acceptor = std::thread([s = impl] {
        while (wait_readable(*s, s->listener)) {
            int client = accept(s->listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // Counted before the handshake, so connections() includes clients that go on to reject
            // the certificate.
            s->accepted++;
            // Stopping works on the same list of threads under this lock.
            std::lock_guard guard(s->lock);
            s->connections.emplace_back([s, client] {
                serve_connection(*s, client);
                shutdown(client, SHUT_RDWR);
                close(client);
            });
        }
    });
}

tls_server::~tls_server() {
    stop();
}

void tls_server::stop() {
    stop_server_threads(impl->stopping, impl->acceptor, impl->lock, impl->connections,
                        impl->listener);
}

std::string tls_server::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

int tls_server::connections() const {
    return impl->accepted;
}

} // namespace e2e
