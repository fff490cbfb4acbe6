// A phone book: numbers that reach hosts on the network, so a program that dials only
// digits reaches them. One entry a line:
//
//     NUMBER HOST[:PORT] [telnet|raw]
//
// NUMBER is compared by its digits only ("555-1234" and "5551234" are one number); the
// port is 23 unless given; the third word chooses the protocol for that entry (the modem's
// own setting otherwise). Blank lines and lines starting with '#' are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/net_call.h"

namespace wire {

class PhoneBook {
public:
    struct Entry {
        std::string digits;
        NetAddress address;
        std::optional<bool> telnet;  // empty: the modem's setting
    };

    // Reads the text of a book named `name` (a file name, for messages). False with
    // `error` as "NAME:LINE: what is wrong" at the first bad line (quoting at most a short
    // escaped prefix of what the line holds); nothing is kept then. Linear in the text.
    bool parse(std::string_view text, std::string_view name, std::string& error);
    // The entry of a number (by its digits), or nullptr.
    const Entry* find(std::string_view number) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // digits: their entry
};

}  // namespace wire
