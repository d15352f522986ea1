// nginx serving a folder on loopback.
#include "nginx.h"

#include "http_server.h"
#include "icecast.h"

#include <gtest/gtest.h>

#include <thread>

namespace e2e {

// The body runs before the members are destroyed, so `dir` still exists while the process is being
// stopped.
nginx_server::~nginx_server() {
    stop_process(pid);
}

std::string nginx_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

bool start_nginx(nginx_server& server, const std::string& folder) {
    // The port is chosen before nginx runs, because the configuration below and `url()` both need
    // it.
    server.port = closed_port();
    std::string d = server.dir.path;
    // Run as root, the workers stay root, so that they read the test's folders.
    write_file(d + "/nginx.conf",
               "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
               "pid " +
                   d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\n"
                   "events { worker_connections 64; }\n"
                   "http {\n  access_log " +
                   d +
                   "/access.log;\n"
                   "  client_body_temp_path " +
                   d + "/body;\n  proxy_temp_path " + d +
                   "/proxy;\n"
                   "  fastcgi_temp_path " +
                   d + "/fastcgi;\n  uwsgi_temp_path " + d +
                   "/uwsgi;\n"
                   "  scgi_temp_path " +
                   d +
                   "/scgi;\n"
                   "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                   "  server { listen 127.0.0.1:" +
                   std::to_string(server.port) + "; root " + folder + "; }\n}\n");
    // With "daemon off" and "master_process off" nginx stays the one process spawned here, so this
    // pid is the one to stop. It is stored before the wait, so the destructor also covers a start
    // that fails.
    server.pid = spawn_process({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                               d + "/nginx.log");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Any HTTP/1.x status will do, even a 403 or 404 for "/" in a folder without an index
        // page: the reply alone shows that nginx is listening.
        if (status_line(server.port, "/").starts_with("HTTP/1.")) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The logs are read now because they lie in `dir`, which goes away with `server`. ADD_FAILURE
    // doesn't end the test, so the caller has to check the result.
    ADD_FAILURE() << "nginx did not answer:\n"
                  << read_file(d + "/nginx.log") << read_file(d + "/error.log");
    return false;
}

} // namespace e2e
