/*
 * Turns the events of a serial line into lines of text and reads such lines back. The methods for
 * single kinds of event build their fields and hand them to event(), which forms the line, writes
 * it to the file if one is open and keeps it in memory while that is on. The tap stands between a
 * connector and a plug: it traces what either side reports, then forwards it. The first failed
 * write is remembered and stops all writing to that file.
 */
#include "endpoint/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/connector.h"

namespace endpoint {

namespace {

// Indexed by the byte itself: 0x0D is entry 13, "CR". Entries 17 and 19 carry the flow control
// names XON and XOFF.
const char* const kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                       "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                       "DLE", "XON", "DC2", "XOFF", "DC4", "NAK", "SYN", "ETB",
                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

}  // namespace

Trace::Trace() = default;

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

// The earlier file stays in use until the new stream exists, so a failed call changes nothing but
// the error text.
bool Trace::open_file(const std::string& path, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    auto not_a_file = [&](const char* what) {
        return fail(std::string(what) +
                    ": the trace is written to a regular file (or a character device such as /dev/null)");
    };
    // Non-blocking, so that a FIFO with no reader fails at once instead of waiting for one;
    // not truncating, so that what is refused is left as it was.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        struct stat st {};
        // ENXIO leaves no descriptor to examine, so the path is looked up to name the cause. The
        // error was saved first because stat may overwrite errno.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            return not_a_file(S_ISFIFO(st.st_mode) ? "a FIFO" : "a socket");
        return fail(std::strerror(err));
    }
    struct stat st {};
    const char* refused = nullptr;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    if (S_ISFIFO(st.st_mode)) refused = "a FIFO";
    else if (S_ISSOCK(st.st_mode)) refused = "a socket";
    else if (S_ISBLK(st.st_mode)) refused = "a block device";
    if (refused) {
        ::close(fd);
        return not_a_file(refused);
    }
    // Truncation waits until the kind of file is known, and a character device skips it because it
    // has no length to cut.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = path;
    // Must come before the first write, because write() does nothing while an error is set.
    write_error_.clear();
    write("# varnel line trace 1");
    // Events from before the file was open are copied in first. They stay in memory afterwards,
    // but later ones are added only if keep(true) is called after this method.
    for (const std::string& l : lines_) write(l);
    keep_ = false;
    return true;
}

// The stream is buffered, so a full disk may show up only later, in flush() or close(), which
// record errors the same way.
void Trace::write(const std::string& line) {
    if (!file_ || !write_error_.empty()) return;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) write_failed(errno);
}

// Keeps the first error only, as later ones tend to follow from it. An errno of 0 is reported as
// EIO, so the text never reads as success.
void Trace::write_failed(int err) {
    if (write_error_.empty())
        write_error_ = path_ + ": cannot write: " + std::strerror(err ? err : EIO) + " (the trace ends early)";
}

void Trace::flush() {
    if (file_ && write_error_.empty() && std::fflush(file_) != 0) write_failed(errno);
}

// The stream is gone after fclose even when that fails, so the pointer is cleared either way. With
// no file open, the result still tells of an earlier failure.
bool Trace::close() {
    if (file_) {
        flush();
        if (std::fclose(file_) != 0) write_failed(errno);
        file_ = nullptr;
    }
    return write_error_.empty();
}

// A negative time is shown as zero. "12.000104166" has 12 characters and gets two spaces in front;
// from 10000 seconds on the text outgrows the column and is not cut.
std::string Trace::time_text(Time t) {
    if (t < 0) t = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", (long long)(t / wire::kSecond), (long long)(t % wire::kSecond));
    std::string s = buf;
    if (s.size() < 14) s.insert(0, 14 - s.size(), ' ');
    return s;
}

// Bytes above 0x7F give an empty string, which char_fields() takes as a sign to write the hex
// alone.
std::string Trace::show(uint8_t b) {
    if (b < 32) return kControlNames[b];
    if (b == 0x7F) return "DEL";
    if (b > 0x7F) return {};
    return std::string("'") + char(b) + "'";
}

std::string Trace::format_text(wire::BitRate rate, const wire::FrameFormat& f) {
    return std::to_string(rate.bps()) + " " + wire::format_name(f);
}

// Bit i selects name i, lowest first: 0x03 gives "DTR RTS" and 0x90 gives "CTS DCD".
std::string Trace::lines_text(uint8_t lines) {
    static const char* const kNames[8] = {"DTR", "RTS", "OUT1", "OUT2", "CTS", "DSR", "RI", "DCD"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (lines & (1u << i)) {
            if (!s.empty()) s += ' ';
            s += kNames[i];
        }
    return s.empty() ? "-" : s;
}

void Trace::event(Time t, int com, std::string_view name, std::string_view fields) {
    std::string s = time_text(t);
    s += " COM";
    s += char('0' + com);
    s += ' ';
    s += name;
    if (!fields.empty()) {
        // Pads the name to six columns plus one space: "tx" is followed by five spaces, "unplug"
        // by one. An event without fields gets no trailing spaces.
        s.append(name.size() < 6 ? 6 - name.size() : 0, ' ');
        s += ' ';
        s += fields;
    }
    // Written before the move below, which leaves the string without its text.
    write(s);
    if (keep_) lines_.push_back(std::move(s));
}

static std::string hex2(uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

static std::string char_fields(uint8_t b) {
    std::string s = hex2(b);
    std::string sh = Trace::show(b);
    if (!sh.empty()) s += " " + sh;
    return s;
}

void Trace::tx(Time t, int com, const wire::Frame& f) { event(t, com, "tx", char_fields(f.data)); }

// The marks follow the character in a fixed order. An 'A' sent at 1200 8N1 to a port set to 9600
// reads "41 'A' @1200 8N1".
void Trace::rx(Time t, int com, const wire::Frame& f, wire::BitRate port_rate, const wire::FrameFormat& port_format) {
    std::string s = char_fields(f.data);
    if (!f.parity_ok()) s += " parity";
    if (!f.stop_ok()) s += " framing";
    if (!f.rate.same_as(port_rate) || !(f.format == port_format)) s += " @" + format_text(f.rate, f.format);
    event(t, com, "rx", s);
}

// The rate is held as the length of a bit in nanoseconds, num/den. For 9600 bit/s that is
// 312500/3, and 312500 * 115200 / (3 * 10^9) gives 12. The product is formed in 128 bits so that
// it cannot overflow, and a fraction is cut off: 110 bit/s gives 1047.
void Trace::line(Time t, int com, wire::BitRate rate, const wire::FrameFormat& format) {
    // The divisor on the PC's 1.8432 MHz clock, when the rate is one.
    uint64_t div = (uint64_t)((unsigned __int128)rate.num * 115200 / (1000000000ull * rate.den));
    event(t, com, "line", format_text(rate, format) + " div " + std::to_string(div));
}

// Outputs are the low four bits and inputs the high four, so either method can be handed the whole
// byte.
void Trace::outputs(Time t, int com, uint8_t lines) { event(t, com, "out", lines_text(lines & 0x0F)); }
void Trace::inputs(Time t, int com, uint8_t lines) { event(t, com, "in", lines_text(lines & 0xF0)); }

// The reverse of event(). Blank lines and comments give false just as malformed ones do, and `out`
// may be partly filled by then, so use it only after true.
bool Trace::parse(std::string_view line, Parsed& out) {
    auto skip = [&] {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    };
    auto word = [&] {
        skip();
        size_t n = line.find(' ');
        std::string_view w = line.substr(0, n);
        // The last word has no space after it and uses up the line; a further word() then returns
        // an empty view.
        line.remove_prefix(n == std::string_view::npos ? line.size() : n);
        return w;
    };
    skip();
    if (line.empty() || line.front() == '#') return false;
    std::string_view t = word();
    size_t dot = t.find('.');
    // At most nine digits of seconds (31 years): the time and any sum of two stay in range.
    if (dot == std::string_view::npos || dot > 9 || t.size() - dot != 10) return false;
    Time secs = 0, frac = 0;
    for (char c : t.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        secs = secs * 10 + (c - '0');
    }
    for (char c : t.substr(dot + 1)) {
        if (c < '0' || c > '9') return false;
        frac = frac * 10 + (c - '0');
    }
    out.time = secs * wire::kSecond + frac;
    std::string_view port = word();
    if (port.size() != 4 || port.substr(0, 3) != "COM") return false;
    out.com = port[3] - '0';
    out.event = std::string(word());
    skip();
    out.fields = std::string(line);
    return !out.event.empty();
}

// Filters by parsing the kept text again; com 0 and an empty event name each match everything.
std::vector<Trace::Parsed> Trace::events(int com, std::string_view event) const {
    std::vector<Parsed> v;
    for (const std::string& l : lines_) {
        Parsed p;
        if (!parse(l, p)) continue;
        if (com && p.com != com) continue;
        if (!event.empty() && p.event != event) continue;
        v.push_back(std::move(p));
    }
    return v;
}

// ---- the tap ----

TraceTap::TraceTap(Trace& trace, int com, wire::Plug& inner, std::string what)
    : trace_(trace), com_(com), inner_(inner), what_(std::move(what)) {}

// The inner plug was given a pointer to this tap and must let go of it, so it has to outlive the
// tap. No unplug event is written here.
TraceTap::~TraceTap() {
    if (conn_) inner_.plugged_into(nullptr);
}

void TraceTap::plugged_into(wire::Connector* c) {
    if (!c) {
        if (!conn_) return;
        // The inner plug leaves while conn_ is still set, so whatever it does on the way out is
        // still traced and forwarded, and now() still has a clock.
        inner_.plugged_into(nullptr);
        trace_.event(now(), com_, "unplug", what_);
        conn_ = nullptr;
        return;
    }
    // Set first, because now() gives 0 without a connector and the inner plug may call back as
    // soon as it is plugged in.
    conn_ = c;
    Time t = now();
    trace_.event(t, com_, "plug", what_);
    trace_.line(t, com_, c->rate(), c->format());
    trace_.outputs(t, com_, c->outputs());
    if (c->sending_break()) trace_.event(t, com_, "tx", "break on");
    plugging_ = true;
    inner_.plugged_into(this);
    plugging_ = false;
    // Written even if nothing changed, so every plugging in records the state of the inputs.
    trace_.inputs(now(), com_, c->inputs());
}

void TraceTap::transmitted(const wire::Frame& f) {
    trace_.tx(f.start, com_, f);
    inner_.transmitted(f);
}

void TraceTap::break_changed(bool on) {
    trace_.event(now(), com_, "tx", on ? "break on" : "break off");
    inner_.break_changed(on);
}

void TraceTap::outputs_changed(uint8_t lines) {
    trace_.outputs(now(), com_, lines);
    inner_.outputs_changed(lines);
}

void TraceTap::line_changed(wire::BitRate rate, const wire::FrameFormat& format) {
    trace_.line(now(), com_, rate, format);
    inner_.line_changed(rate, format);
}

void TraceTap::receive(const wire::Frame& f) {
    if (!conn_) return;
    // The port's rate and format are read before the frame is passed on, so the marks describe the
    // port as the character met it.
    trace_.rx(f.start, com_, f, conn_->rate(), conn_->format());
    conn_->receive(f);
}

void TraceTap::receive_break(Time t, bool on) {
    if (!conn_) return;
    trace_.event(t, com_, "rx", on ? "break on" : "break off");
    conn_->receive_break(t, on);
}

void TraceTap::set_inputs(uint8_t lines) {
    if (!conn_) return;
    // While plugging in, the inputs line written once the plug is in says it.
    if (!plugging_ && (lines & 0xF0) != (conn_->inputs() & 0xF0)) trace_.inputs(now(), com_, lines);
    conn_->set_inputs(lines);
}

}  // namespace endpoint
