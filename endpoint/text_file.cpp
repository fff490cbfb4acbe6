/*
 * Reads the file a caller names into one string, 64 KiB at a time. The kind of file is checked on
 * the open descriptor before any byte is read, and the length of its lines after each chunk. Each
 * refusal empties the text and fills in the error, so a partial text never comes with a false
 * result.
 */
#include "endpoint/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/quote.h"

namespace endpoint {

bool read_text_file(const std::string& path, std::string& text, std::string& error, std::string_view io_prefix) {
    text.clear();
    auto fail = [&](const std::string& why) {
        error = path + ": " + std::string(io_prefix) + why;
        text.clear();
        return false;
    };
    // Non-blocking, so that neither opening nor reading a device can wait.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    // Closes the descriptor on every return from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return fail(std::string(S_ISFIFO(st.st_mode) ? "a FIFO" : "a socket") +
                    ", not a file (it is read from a regular file)");
    const bool device = !S_ISREG(st.st_mode);

    size_t line_start = 0;  // where the line being read begins in `text`
    size_t line_no = 1;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (device && (errno == EAGAIN || errno == EWOULDBLOCK))
                return fail("a device with nothing to read now (it is read from a regular file)");
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        size_t from = text.size();
        text.append(buf, size_t(n));
        // Each byte is looked at once: the read stays linear however the lines fall.
        for (;;) {
            // Only the new bytes are searched, but line_start may lie in an earlier chunk. A line
            // begun at 65000 with its newline at 66000 is found in the second chunk and measures
            // 1000 bytes.
            const void* p = std::memchr(text.data() + from, '\n', text.size() - from);
            size_t end = p ? size_t(static_cast<const char*>(p) - text.data()) : text.size();
            // The newline is not counted, so 8192 bytes pass and 8193 do not. An unfinished line
            // is measured too, up to the end of the text.
            if (end - line_start > kMaxLine) {
                error = path + ":" + std::to_string(line_no) + ": the line is longer than " + std::to_string(kMaxLine) +
                        " bytes: " + wire::quoted_text(std::string_view(text).substr(line_start, 40), 32);
                text.clear();
                return false;
            }
            if (!p) break;
            line_start = from = end + 1;
            ++line_no;
        }
        // Checked after the append, so the text can pass the limit by up to one chunk before it is
        // dropped.
        if (device && text.size() > kMaxDeviceBytes)
            return fail("more than " + std::to_string(kMaxDeviceBytes >> 20) +
                        " MiB from a device (it is read from a regular file)");
    }
    return true;
}

}  // namespace endpoint
