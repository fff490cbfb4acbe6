/*
 * Keeps an unowned list of modem pointers in the order they attached, and compares numbers by
 * reducing both sides to digits on each search.
 */
#include "wire/phone_exchange.h"

#include <algorithm>

#include "wire/hayes_modem.h"

namespace wire {

PhoneExchange::~PhoneExchange() {
    for (HayesModem* m : lines_) m->exchange_ = nullptr;
}

std::string PhoneExchange::digits_of(std::string_view number) {
    std::string d;
    for (char c : number)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

HayesModem* PhoneExchange::find(std::string_view number) const {
    std::string want = digits_of(number);
    // Without this, a dialled "abc" would match the first modem whose own number has no digits.
    if (want.empty()) return nullptr;
    for (HayesModem* m : lines_)
        if (digits_of(m->number()) == want) return m;
    return nullptr;
}

void PhoneExchange::attach(HayesModem* m) {
    if (std::find(lines_.begin(), lines_.end(), m) == lines_.end()) lines_.push_back(m);
}

void PhoneExchange::detach(HayesModem* m) {
    lines_.erase(std::remove(lines_.begin(), lines_.end(), m), lines_.end());
}

}  // namespace wire
