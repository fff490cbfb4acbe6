// The telephone exchange that the virtual modems of one process share. Every modem built
// with an exchange is a line on it with a number; dialling that number rings it. Only the
// digits of a number count: "555-0003", "(555) 0003" and "5550003" are one number.
//
// The exchange only finds lines; the modems carry out the call between them (ringing,
// answering, carrier, hang-up). All modems on one exchange must run on the same clock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

class HayesModem;

class PhoneExchange {
public:
    PhoneExchange() = default;
    PhoneExchange(const PhoneExchange&) = delete;
    PhoneExchange& operator=(const PhoneExchange&) = delete;
    // Modems still on the exchange lose their line (they behave as if they had none).
    ~PhoneExchange();

    // The modem whose number has these digits, or nullptr. A number without digits
    // reaches nobody. When two modems share a number, the one attached first is found.
    HayesModem* find(std::string_view number) const;
    size_t lines() const { return lines_.size(); }

    // The digits of a number, everything else dropped.
    static std::string digits_of(std::string_view number);

private:
    friend class HayesModem;
    void attach(HayesModem* m);
    void detach(HayesModem* m);

    std::vector<HayesModem*> lines_;
};

}  // namespace wire
