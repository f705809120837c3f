#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes every byte, going on after short writes and interrupted calls. False on failure (errno
// says why).
bool XpWriteAll(int fd, const void* data, std::size_t size);

// Replaces a file's contents at once: the bytes go to a temporary file beside it, which is then
// renamed over it, so neither a reader nor a failure ever meets a partial file. An existing
// file's permissions are kept; a new file gets 0600. Returns 0 or the errno of the failure;
// `made` tells whether the temporary file could be created at all.
int XpReplaceFile(const std::string& path, std::string_view bytes, bool* made = nullptr);
