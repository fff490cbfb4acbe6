// libFuzzer target: the phone-book reader (wire/phone_book.h), fed a book's text.
//
// Checked:
// - a book is read whole or refused with "book:LINE: ..." at a line it has, on one line
//   of printable characters no longer than kMostError (what it quotes of the line is a
//   short escaped prefix), and a refused book keeps what it held before;
// - every entry is found by the number its line gives and by its digits, and has a number
//   of digits only, a host of name or address characters only and a port from 1 to 65535;
// - the entries written back as a book read to the same entries.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "wire/phone_book.h"
#include "wire/quote.h"

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) fuzz::fail("fuzz_phone_book", what);
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t lines = fuzz::lines_in(text);

    wire::PhoneBook book;
    std::string error;
    check(book.parse("5550100 kept.example\n", "seed", error), "the seed book: " + error);
    if (!book.parse(text, "book", error)) {
        check(fuzz::tame(error), "an error of raw bytes or too long: " + wire::shown_text(error, 200));
        check(error.compare(0, 5, "book:") == 0, "an error that does not name the book: " + error);
        const size_t line = std::stoul(error.substr(5));
        check(line >= 1 && line <= lines, "an error at line " + std::to_string(line) + " of " + std::to_string(lines));
        check(book.size() == 1 && book.find("5550100"), "a refused book lost what it held");
        return 0;
    }
    check(book.size() <= lines, "more entries than lines");

    // The entries are found by number; write them back as a book.
    std::string again;
    size_t found = 0;
    {
        // The book keeps its entries private: each is reached through a number of its own,
        // taken from the text line by line.
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            size_t i = line.find_first_not_of(" \t");
            if (i == std::string_view::npos || line[i] == '#') continue;
            size_t j = line.find_first_of(" \t", i);
            const std::string number(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            const wire::PhoneBook::Entry* e = book.find(number);
            check(e != nullptr, "the number '" + number + "' is not found");
            ++found;
            check(!e->digits.empty() && e->digits.find_first_not_of("0123456789") == std::string::npos,
                  "an entry's number '" + e->digits + "'");
            check(book.find(e->digits) == e, "an entry not found by its digits");
            check(!e->address.host.empty() && e->address.port != 0, "an entry without host or port");
            for (char c : e->address.host) check(host_char(c), "a host '" + e->address.host + "'");
            const bool v6 = e->address.host.find(':') != std::string::npos;
            again += e->digits + " " + (v6 ? "[" + e->address.host + "]" : e->address.host) + ":" +
                     std::to_string(e->address.port) +
                     (e->telnet ? (*e->telnet ? " telnet" : " raw") : "") + "\n";
        }
    }
    check(found == book.size(), "entries and lines disagree");
    check(!book.find("#") && !book.find(""), "a number without digits found");

    wire::PhoneBook copy;
    check(copy.parse(again, "again", error), "the book written back is refused: " + error + "\n" + again);
    check(copy.size() == book.size(), "the book written back has another size");
    std::string_view rest = again;
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        const std::string digits(rest.substr(0, sp));
        rest.remove_prefix(rest.find('\n') + 1);
        const wire::PhoneBook::Entry* a = book.find(digits);
        const wire::PhoneBook::Entry* b = copy.find(digits);
        check(a && b && a->address == b->address && a->telnet == b->telnet, "the book written back differs at " + digits);
    }
    return 0;
}
