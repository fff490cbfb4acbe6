// The MODEM record: defaults, reuse of a slot, refusals, and the record check of every
// operation.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modem_test_util.h"

namespace modemtest {
namespace {

using ModemRecord = ModemTest;

// The fixture's power_on has already called struc_hm on a null slot, so modem_ is its result. The
// memcmp proves the record equals default_modem byte for byte, and the field checks below pin the
// values of default_modem itself, so an edit to the template fails here too.
TEST_F(ModemRecord, FreshRecordHoldsTheDefaultsInPcMemory) {
    ASSERT_NE(modem_, nullptr);
    EXPECT_TRUE(m().far_of(modem_).has_value()) << "a record is addressable from the PC";
    EXPECT_EQ(std::memcmp(modem_, &default_modem, sizeof(MODEM)), 0);

    // Reading raw bytes pins the order in memory: 4D then 48, which a little-endian host reads
    // back as the 16-bit value 0x484D.
    const auto* bytes = reinterpret_cast<const uint8_t*>(modem_);
    EXPECT_EQ(bytes[0], 0x4D);
    EXPECT_EQ(bytes[1], 0x48);
    EXPECT_EQ(md().port_no, 1);
    EXPECT_EQ(md().model, 0);
    EXPECT_EQ(md().init_baud, -1);
    EXPECT_EQ(md().ib_delay, 10);
    EXPECT_EQ(md().esc_guard, 1500);
    EXPECT_EQ(md().resp_delay, 400);
    EXPECT_EQ(md().dt_wait, 2);
    EXPECT_EQ(md().dcd_wait, 30);
    EXPECT_EQ(md().rings, 0);
    EXPECT_EQ(md().query_tout, 1000);
    EXPECT_EQ(md().query_retry, 2);
    // In the fixture's baud_bps table codes 4, 2, 5 and 6 stand for 1200, 300, 2400 and 4800
    // bit/s. The -1 entries match no rate.
    const int16_t bauds[6] = {4, 2, 5, 6, -1, -1};
    EXPECT_EQ(std::memcmp(md().baud_codes, bauds, sizeof bauds), 0);
    EXPECT_EQ(md().esc_char, '+');
    EXPECT_STREQ(md().cmd_prefix, "AT");
    EXPECT_STREQ(md().cmd_suffix, "\r");
    EXPECT_STREQ(md().dial_prefix, "DT");
    EXPECT_STREQ(md().dial_chars, "TPR,;*#()-");
    EXPECT_STREQ(md().hangup_cmd, "H0");
    EXPECT_STREQ(md().answer_cmd, "A");
    EXPECT_STREQ(md().getid_cmd, "I0");
    EXPECT_STREQ(md().reset_cmd, "Z");
    EXPECT_STREQ(md().resp_on, "Q0");
    EXPECT_STREQ(md().config_str, "E0V1M1");
    EXPECT_STREQ(md().cmd_string, "");
    EXPECT_STREQ(md().resp_string, "");
    EXPECT_STREQ(md().dial_string, "");
}

TEST_F(ModemRecord, SecondStrucOnTheSameSlotReusesTheRecordAndRestoresEveryDefault) {
    MODEM* first = modem_;
    const uint32_t blocks = m().heap_used_blocks();
    std::strcpy(md().cmd_prefix, "XY");
    md().model = 3;
    md().init_baud = 5;
    md().baud_codes[0] = 7;
    std::strcpy(md().cmd_string, "junk");
    // This string is four characters longer than the default. A refill that only copied strings
    // would leave "!@W" behind the new terminator, and the memcmp below would catch it.
    std::strcpy(md().dial_chars, "TPR,;*#()-/!@W");

    ASSERT_EQ(struc_hm(&modem_), RC_OK);
    EXPECT_EQ(modem_, first);
    EXPECT_EQ(m().heap_used_blocks(), blocks) << "no second allocation";
    EXPECT_EQ(std::memcmp(modem_, &default_modem, sizeof(MODEM)), 0);
    EXPECT_STREQ(md().cmd_prefix, "AT");

    // Refilling needs no memory, so it works on an exhausted heap too.
    m().heap_limit(0);
    // The record is changed again so that RC_OK alone cannot pass: model must really go from 2
    // back to 0.
    md().model = 2;
    EXPECT_EQ(struc_hm(&modem_), RC_OK);
    EXPECT_EQ(md().model, 0);
}

TEST_F(ModemRecord, SlotWithoutTheTagIsRefusedAndLeftAlone) {
    md().tag = 0x4D48;  // the bytes swapped
    std::strcpy(md().cmd_prefix, "XY");
    // The snapshot is taken after both edits, so the comparison also shows that "XY" was not reset
    // to "AT".
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(modem_), reinterpret_cast<uint8_t*>(modem_) + sizeof(MODEM));
    // struc_hm gets a copy of the pointer, so a change to the slot shows up as a difference from
    // modem_.
    MODEM* slot = modem_;
    EXPECT_EQ(struc_hm(&slot), RC_BAD_MODEM);
    EXPECT_EQ(slot, modem_);
    EXPECT_EQ(std::memcmp(modem_, before.data(), sizeof(MODEM)), 0);

    // Raw zeroed storage is not a record either.
    pc::FarPtr raw = m().far_alloc(sizeof(MODEM));
    MODEM* raw_slot = static_cast<MODEM*>(m().host(raw, sizeof(MODEM)));
    EXPECT_EQ(struc_hm(&raw_slot), RC_BAD_MODEM);
    EXPECT_EQ(raw_slot->tag, 0);
}

TEST_F(ModemRecord, ExhaustedHeapGives50AndTheSlotStaysNull) {
    // The limit is one byte short of a record, and the null slot forces an allocation instead of a
    // reuse.
    m().heap_limit(sizeof(MODEM) - 1);
    MODEM* slot = nullptr;
    EXPECT_EQ(struc_hm(&slot), RC_NO_MEMORY);
    EXPECT_EQ(slot, nullptr);
}

// Every operation checks the record first: 100, nothing on the line, DTR untouched,
// and the outputs as each one promises.
TEST_F(ModemRecord, EveryOperationRefusesANullOrUntaggedRecord) {
    // Each lambda fits one operation's own signature to a common call with two outputs. An
    // operation with fewer outputs ignores the spare pointers, so those must still read 99
    // afterwards.
    struct Case {
        const char* name;
        std::function<int16_t(MODEM*, int16_t* out1, int16_t* out2)> call;
        int16_t out1_after;  // 99: untouched
        int16_t out2_after;
    };
    // Shared by resp_hm and query_hm. Neither may write to it when the record is refused, which is
    // checked once after all the calls.
    char buffer[64] = "keep";
    const std::vector<Case> cases = {
        {"cmd_hm", [](MODEM* r, int16_t* a, int16_t*) { return cmd_hm(r, "z", a); }, 0, 99},
        {"send_hm", [](MODEM* r, int16_t* a, int16_t*) { return send_hm(r, "z", a); }, 0, 99},
        {"resp_hm", [&](MODEM* r, int16_t* a, int16_t*) { return resp_hm(r, buffer, 42, a); }, 99, 99},
        {"query_hm", [&](MODEM* r, int16_t* a, int16_t*) { return query_hm(r, "z", buffer, a); }, -1, 99},
        {"gocmd_hm", [](MODEM* r, int16_t* a, int16_t*) { return gocmd_hm(r, a); }, 99, 99},
        {"reset_hm", [](MODEM* r, int16_t* a, int16_t* b) { return reset_hm(r, a, b); }, -1, -1},
        {"init_hm", [](MODEM* r, int16_t* a, int16_t*) { return init_hm(r, a, 1); }, 99, 99},
        {"isdcd_hm", [](MODEM* r, int16_t* a, int16_t*) { return isdcd_hm(r, a); }, 99, 99},
        {"hngup_hm", [](MODEM* r, int16_t*, int16_t*) { return hngup_hm(r); }, 99, 99},
        {"cwait_hm", [](MODEM* r, int16_t* a, int16_t*) { return cwait_hm(r, 1, a, nullptr); }, -1, 99},
        {"dial_hm", [](MODEM* r, int16_t* a, int16_t*) { return dial_hm(r, "5550003", a, nullptr); }, -1, 99},
        {"ansr_hm", [](MODEM* r, int16_t* a, int16_t* b) { return ansr_hm(r, 1, a, b, nullptr); }, -1, -1},
        {"aansr_hm", [](MODEM* r, int16_t* a, int16_t* b) { return aansr_hm(r, 2, 1, a, b, nullptr); }, -1, -1},
    };
    // Apart from the tag it is a complete default record, so only the tag can be the reason for a
    // refusal.
    MODEM untagged = default_modem;
    untagged.tag = 0;
    const uint8_t mcr = m().uart(1).mcr();
    // The cast gives both list elements the type MODEM*. With a bare nullptr the list's type could
    // not be deduced.
    for (MODEM* record : {static_cast<MODEM*>(nullptr), &untagged}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (record ? " untagged" : " null"));
            // Set afresh for each call. 99 differs from 0 and -1, the values some operations store
            // on refusal.
            int16_t out1 = 99, out2 = 99;
            EXPECT_EQ(c.call(record, &out1, &out2), RC_BAD_MODEM);
            EXPECT_EQ(out1, c.out1_after);
            EXPECT_EQ(out2, c.out2_after);
        }
    }
    // Characters reach the peer only as machine time passes. At 2400 bit/s 8N1 one takes about 4.2
    // ms, so 100 ms would reveal anything queued by mistake.
    m().run_for(100 * kMilli);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(m().uart(1).mcr(), mcr);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(untagged.tag, 0);
}

}  // namespace
}  // namespace modemtest
