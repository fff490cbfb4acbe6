// Reading a text file that the user names (a phone book, a recorded trace), bounded: a
// line longer than kMaxLine ends the read at that line, so /dev/zero or a file of one
// endless line is refused at once, with little read. A regular file is read whole, however
// long; a character device (/dev/null, /dev/zero) at most kMaxDeviceBytes, and never
// waited on; a FIFO, a socket or a directory is refused before anything is read (a FIFO
// could keep the reader waiting for a writer forever).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace endpoint {

constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxDeviceBytes = 64u << 20;

// The file's text, or false with `error`: "PATH: WHY" (WHY after `io_prefix` when it is
// about the file as a whole, e.g. "cannot read: ") or "PATH:LINE: the line is longer than
// 8192 bytes: 'PREFIX...'" with a short escaped prefix of it.
bool read_text_file(const std::string& path, std::string& text, std::string& error, std::string_view io_prefix = {});

}  // namespace endpoint
