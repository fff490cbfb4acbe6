/*
 * Turns the text of a phone book into a vector of entries and a hash index from digits to
 * position, then looks numbers up through that index. Parsing and lookup both reduce a number with
 * PhoneExchange::digits_of, so they agree on what counts as the same number. A parse fills local
 * containers and moves them into the members after the last line has passed, so a failed parse
 * leaves the previously loaded book in use.
 */
#include "wire/phone_book.h"

#include "wire/phone_exchange.h"
#include "wire/quote.h"

namespace wire {

bool PhoneBook::parse(std::string_view text, std::string_view name, std::string& error) {
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline gives npos: the substr above then took the rest, and the
        // empty view ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        // The empty test must come first, because words[0] does not exist on a blank line.
        if (words.empty() || words[0].front() == '#') continue;
        auto fail = [&](const std::string& why) {
            error = std::string(name) + ":" + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (words.size() < 2 || words.size() > 3)
            return fail("expected NUMBER HOST[:PORT] [telnet|raw], found " + quoted_text(line));
        Entry e;
        e.digits = PhoneExchange::digits_of(words[0]);
        if (e.digits.empty()) return fail("the number " + quoted_text(words[0]) + " has no digits");
        auto a = parse_host_port(words[1]);
        if (!a)
            return fail(quoted_text(words[1]) +
                        " is no HOST[:PORT] (a port is 1 to 65535; an IPv6 address goes in brackets)");
        e.address = *a;
        if (words.size() == 3) {
            if (words[2] == "telnet") e.telnet = true;
            else if (words[2] == "raw") e.telnet = false;
            else return fail("unknown protocol " + quoted_text(words[2]) + " (telnet or raw)");
        }
        // The position is taken before the push_back below, so it is that of the entry about to be
        // appended. A second "5551234" after "555-1234" is refused here.
        if (!index.emplace(e.digits, entries.size()).second)
            return fail("the number " + shown_text(words[0]) + " is in the book twice");
        entries.push_back(std::move(e));
    }
    entries_ = std::move(entries);
    index_ = std::move(index);
    return true;
}

// A number without digits finds nothing, since parse refuses such entries. The pointer goes into
// entries_, so the next successful parse invalidates it.
const PhoneBook::Entry* PhoneBook::find(std::string_view number) const {
    std::string d = PhoneExchange::digits_of(number);
    auto it = index_.find(d);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

}  // namespace wire
