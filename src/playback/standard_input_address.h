// Whether a typed address is standard input under another name: the keys read standard input,
// so it is never the stream as well.
#pragma once

// Whether `address`, a local file's path or "file:" address, names the file that descriptor
// `fd` has open (the same device and inode): /dev/stdin, /dev/fd/0, /proc/self/fd/0, a link to
// one of them, or the very file redirected to it. False for other addresses and for paths that
// name nothing.
bool opens_file_of_descriptor(const char* address, int fd);

// Whether `address` names the file open as standard input.
bool names_standard_input(const char* address);
