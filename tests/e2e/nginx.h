// nginx serving a folder on loopback, as a station's web server serves its HLS lists and
// segments: HTTP/1.1 with connections kept open between requests.
#pragma once

#include "fixtures.h"

#include <string>
#include <sys/types.h>

namespace e2e {

struct nginx_server {
    temp_dir dir; // its configuration, logs and temporary files
    int port = 0;
    pid_t pid = -1;
    ~nginx_server();
    std::string url(const std::string& path) const;
};

// Starts nginx serving `folder` on a free loopback port and waits until it answers. Fails the
// current test, and returns false, when it does not.
bool start_nginx(nginx_server& server, const std::string& folder);

} // namespace e2e
