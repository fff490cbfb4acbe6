/*
 * Parses network addresses, either as a user writes them or out of a dial string. dial_address
 * first decides whether the string looks like an address at all, then leaves the syntax to
 * parse_host_port, which splits host from port, checks both and lower-cases the host.
 */
#include "wire/net_call.h"

#include <cstring>

namespace wire {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

std::optional<uint16_t> port_of(std::string_view s) {
    // At most five digits keeps v at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return uint16_t(v);
}

}  // namespace

std::optional<NetAddress> parse_host_port(std::string_view text) {
    NetAddress a;
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // No closing bracket, or nothing between the brackets.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
        // Only the characters are checked, not whether they form a well-formed IPv6 address.
        for (char c : host)
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f')))
                return std::nullopt;
    } else {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // v6 needs brackets
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!host_char(c)) return std::nullopt;
    }
    // port is empty here only when no colon was given, since a colon with nothing after it was
    // refused above; the default of 23 then stands.
    if (!port.empty()) {
        auto p = port_of(port);
        if (!p) return std::nullopt;
        a.port = *p;
    }
    for (char c : host) a.host += lower(c);
    return a;
}

// An empty result with bad false means a plain number to dial; with bad true, a malformed address.
// "T5551234" holds no address character, so it is a number. "THOST:2323" loses its T and gives
// host "host", port 2323.
std::optional<NetAddress> dial_address(std::string_view dial, bool& bad) {
    bad = false;
    if (!dial.empty() && (dial.front() == 'T' || dial.front() == 'P')) dial.remove_prefix(1);
    bool address = false;
    for (char c : dial) {
        if (c == '.' || c == ':' || c == '[') address = true;
        else if (c >= 'A' && c <= 'Z' && !std::strchr("ABCDPRSTW", c)) address = true;
        else if (c >= 'a' && c <= 'z') address = true;
    }
    if (!address) return std::nullopt;
    auto a = parse_host_port(dial);
    if (!a) bad = true;
    return a;
}

}  // namespace wire
