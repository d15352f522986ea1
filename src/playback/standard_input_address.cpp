#include "playback/standard_input_address.h"

#include "playback/input_allow_list.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

bool opens_file_of_descriptor(const char* address, int fd) {
    if (!is_local_file(address)) {
        return false;
    }
    // The media library's file protocol opens what follows "file:" as a path, as it stands.
    std::string_view path = address;
    if (path.starts_with("file:")) {
        path.remove_prefix(5);
    }
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && stat(path.data(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool names_standard_input(const char* address) {
    return opens_file_of_descriptor(address, STDIN_FILENO);
}
