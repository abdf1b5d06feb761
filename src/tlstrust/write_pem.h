#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace quorvel::tlstrust {

// Writes one strict PEM block of TYPE holding DER to PATH, replacing the file atomically:
// the text goes to a new temporary file in the same directory, created with MODE (reduced
// by the umask), is flushed to disk, and is renamed over PATH; the directory is then
// flushed too, so a later file never survives a crash without this one. On failure the
// temporary file is removed and PATH is untouched. Failures are file errors naming PATH:
// "open PATH: reason" (creating the temporary or renaming it), "write PATH: reason"
// (writing or flushing), "close PATH: reason".
Result<void> writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode);

}  // namespace quorvel::tlstrust
