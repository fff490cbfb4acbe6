// Escape, reset, initialisation, carrier and hang-up: gocmd_hm, reset_hm, init_hm,
// isdcd_hm, hngup_hm against scripted modems.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "modem_test_util.h"

namespace modemtest {
namespace {

using ModemControl = ModemTest;

// Checks how the modem functions escape, reset, initialise, read carrier and hang up, by running
// them against a scripted modem on an emulated serial port. A test sets fields of the MODEM
// structure and the script's answers, calls the function, then compares the result code, the
// fields and what went out on the wire. Lines are compared in order, with their rate where the
// search for a rate matters, so an added, dropped or reordered command fails a test. Times are
// taken from the machine's own clock, and the peer's record of line changes shows when DTR moved.
struct RateLine {
    uint32_t bps;
    std::string text;
    bool operator==(const RateLine&) const = default;
};
// PrintToString shows the carriage return at the end of a command as an escape, so a failed
// comparison stays readable.
std::ostream& operator<<(std::ostream& os, const RateLine& l) {
    return os << l.bps << ":" << ::testing::PrintToString(l.text);
}
// Keeps only rate and text; the start and end times of a SentLine would make an exact comparison
// with a written list impossible.
std::vector<RateLine> rate_lines(const ScriptedModem& s) {
    std::vector<RateLine> out;
    for (const SentLine& l : s.lines()) out.push_back({l.bps, l.text});
    return out;
}

// ---- gocmd_hm ----

TEST_F(ModemControl, EscapeIsGuardedBySilenceAndReportsTheAnswer) {
    struct Case {
        const char* name;
        char esc;
        std::string ok_to;  // the escape the modem answers OK to ("" none)
        std::vector<std::string> sent;
        int16_t code;
    };
    // With '+' there is one attempt. Another character is tried first, and "+++" follows only if
    // that got no OK, so a silent modem sees both escapes and the code ends as -1.
    const std::vector<Case> cases = {
        {"standard, silent modem", '+', "", {"+++"}, -1},
        {"standard, OK", '+', "+++", {"+++"}, 0},
        {"other character, OK to it", '!', "!!!", {"!!!"}, 0},
        {"other character, OK only to +++", '!', "+++", {"!!!", "+++"}, 0},
        {"other character, silent modem", '!', "", {"!!!", "+++"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sm().forget();
        md().esc_char = c.esc;
        const std::string ok_to = c.ok_to;
        // The empty check keeps a silent case from matching an empty line. The text handed to this
        // callback has no carriage return, whereas texts() keeps it on command lines.
        answer_with([ok_to](const std::string& t) { return !ok_to.empty() && t == ok_to ? verbose("OK") : ""; });
        // 99 is neither of the expected codes, so the test also proves that gocmd_hm stores one,
        // even when no modem answers.
        int16_t code = 99;
        const Time start = m().now();
        ASSERT_EQ(gocmd_hm(modem_, &code), RC_OK);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(sm().texts(), c.sent);
        // esc_guard of silence before the first character, and after the last one until
        // the answer is read (1500 ms each), then three reads of 400 ms.
        ASSERT_TRUE(peer().sent_start(0).has_value());
        // The 1490 leaves 10 ms of tolerance on the 1500 ms guard.
        EXPECT_GE(double(*peer().sent_start(0) - start) / kMilli, 1490.0);
        // This makes 4200 ms for one escape. With two escapes the call must last at least 8400 ms,
        // less 1 percent, or 8316 ms, which shows that the second escape gets its full guard times
        // too.
        const double per_try = 1500 + 1500 + 1200;
        EXPECT_GE(ms_since(start), per_try * double(c.sent.size()) * 0.99);
        m().run_for(2 * kSecond);
    }
}

TEST_F(ModemControl, LineErrorInTheEscapeAnswerStillLetsItsTextCount) {
    // The OK is in before the first read, the framing error right behind it.
    md().esc_char = '!';
    // Had the bad character made the answer void, gocmd_hm would go on to "+++" and the list of
    // sent texts would have two entries.
    sm().script = [](ScriptedModem& s, const SentLine& l) {
        if (l.text != "!!!") return;
        s.say(verbose("OK"));
        s.say_bad('x');
    };
    int16_t code = 99;
    EXPECT_EQ(gocmd_hm(modem_, &code), RC_OK);
    EXPECT_EQ(code, HM_OK);
    EXPECT_EQ(sm().texts(), std::vector<std::string>{"!!!"});
}

TEST_F(ModemControl, EscapeLeavesDtrAndTheLastCommandLineAlone) {
    int16_t n = 0, code = 0;
    // Leaves a known line in cmd_string; it must still be there after the escape, which is not
    // stored as a command.
    ASSERT_EQ(cmd_hm(modem_, "z", &n), RC_OK);
    // Only the DTR bit is cleared; the other modem control bits are written back as read.
    m().out(0x3F8 + UART_MCR, uint8_t(m().in(0x3F8 + UART_MCR) & ~UART_MCR_DTR));
    m().run_for(100 * kMilli);
    // Cleared after DTR has gone down, so a rise found later can only have come during gocmd_hm.
    // Checking the final level alone would miss a short pulse.
    peer().clear_history();
    ASSERT_EQ(gocmd_hm(modem_, &code), RC_OK);
    EXPECT_STREQ(md().cmd_string, "ATQ0Z\r");
    EXPECT_FALSE(dtr());
    EXPECT_FALSE(peer().output_change(wire::kDTR, true).has_value());
}

// ---- reset_hm ----

TEST_F(ModemControl, ResetFindsAModemThatAnswersOnlyAt2400AndRestoresThePortRate) {
    sm().echo = true;
    answer_ok();  // understood only at 2400 bit/s 8N1
    // Code 7 is not the rate at which the modem answers, so the later check of baud() can tell a
    // restored port from one left at the rate that was found.
    ASSERT_EQ(setop_v1(1, 1, 7), RC_OK);  // the port was at 9600
    int16_t baud_code = 0, code = 0;
    ASSERT_EQ(reset_hm(modem_, &baud_code, &code), RC_OK);
    EXPECT_EQ(baud_code, 5);
    EXPECT_EQ(md().init_baud, 5);
    EXPECT_EQ(code, HM_OK);
    EXPECT_EQ(baud(), 7);
    // Codes 4 and 2 were tried with both attempts each, code 5 answered the first.
    const std::vector<RateLine> want = {
        {1200, "ATQ0Z\r"}, {1200, "ATQ0Z\r"}, {300, "ATQ0Z\r"}, {300, "ATQ0Z\r"}, {2400, "ATQ0Z\r"},
    };
    EXPECT_EQ(rate_lines(sm()), want);
}

TEST_F(ModemControl, ResetWithNoModemTriesEveryCodeInBothPassesAndGives103) {
    // A value set beforehand shows that a failed search leaves init_baud as it was, while
    // baud_code and code are both set to -1.
    md().init_baud = 3;
    int16_t baud_code = 0, code = 0;
    EXPECT_EQ(reset_hm(modem_, &baud_code, &code), RC_NO_MODEM);
    EXPECT_EQ(baud_code, -1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(md().init_baud, 3);
    EXPECT_EQ(baud(), 5);
    // The first pass gives 4 rates with 2 attempts each, 8 lines. The second puts an escape and a
    // hang-up before the attempts: 4 lines at three of the rates and 3 at 300 bit/s, so 23 in all.
    std::vector<RateLine> want;
    for (uint32_t bps : {1200u, 300u, 2400u, 4800u}) want.insert(want.end(), 2, {bps, "ATQ0Z\r"});
    for (uint32_t bps : {1200u, 300u, 2400u, 4800u}) {
        want.push_back({bps, "+++"});
        if (bps == 300) {
            // The hang-up line is not waited for: at 300 bit/s the reset command's flush of
            // the output queue catches it after "ATQ0", and the reset line follows at once.
            want.push_back({bps, "ATQ0ATQ0Z\r"});
            want.push_back({bps, "ATQ0Z\r"});
            continue;
        }
        want.push_back({bps, "ATQ0H0\r"});
        want.insert(want.end(), 2, {bps, "ATQ0Z\r"});
    }
    EXPECT_EQ(rate_lines(sm()), want);
}

TEST_F(ModemControl, ResetReachesAnOnlineModemInThePassWithTheEscape) {
    // A modem in data mode: it takes commands only after "+++".
    bool command_mode = false;
    answer_with([&command_mode](const std::string& t) -> std::string {
        if (t == "+++") {
            command_mode = true;
            return verbose("OK");
        }
        return command_mode ? verbose("OK") : "";
    });
    int16_t baud_code = 0, code = 0;
    ASSERT_EQ(reset_hm(modem_, &baud_code, &code), RC_OK);
    EXPECT_EQ(baud_code, 5);
    const std::vector<std::string> texts = sm().texts();
    ASSERT_GE(texts.size(), 3u);
    // Only the tail is compared: at the rate that works, the escape, the hang-up and a single
    // reset line are enough. The size check before it keeps end() - 3 inside the vector.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"+++", "ATQ0H0\r", "ATQ0Z\r"}));
}

TEST_F(ModemControl, BaudListWithoutAnEndMarkIsReadAsSixCodes) {
    // init_baud lies right behind the list: a seventh entry would be 5, where the modem is.
    // Short waits keep the test quick; the rates stay high enough for them.
    md().resp_delay = 20;
    md().esc_guard = 60;
    md().ib_delay = 1;
    // One attempt for each code means one reset line for each code and pass, so the expected list
    // is simply the six rates twice.
    md().query_retry = 1;
    const int16_t six[6] = {4, 6, 7, 8, 6, 7};
    // Fills the whole array, leaving no -1 to end the list; only the count of six can stop the
    // search.
    std::memcpy(md().baud_codes, six, sizeof six);
    md().init_baud = 5;
    answer_ok();
    int16_t baud_code = 0, code = 0;
    EXPECT_EQ(reset_hm(modem_, &baud_code, &code), RC_NO_MODEM);
    EXPECT_EQ(baud_code, -1);
    // The reset command is matched at the end of a line because a cut-off hang-up command may
    // stand before it, as in "ATQ0ATQ0Z\r". "ATQ0Z\r" is six characters long, hence the 6.
    std::vector<uint32_t> reset_rates;
    for (const SentLine& l : sm().lines())
        if (l.text.size() >= 6 && l.text.compare(l.text.size() - 6, 6, "ATQ0Z\r") == 0) reset_rates.push_back(l.bps);
    const std::vector<uint32_t> pass = {1200, 4800, 9600, 19200, 4800, 9600};
    std::vector<uint32_t> both = pass;
    both.insert(both.end(), pass.begin(), pass.end());
    EXPECT_EQ(reset_rates, both) << "six codes in each pass, none after them";

    // The last of six entries is used.
    md().baud_codes[5] = 5;
    // Code 5 now stands in the last place of the list, so a search that stopped one entry early
    // would fail here.
    ASSERT_EQ(reset_hm(modem_, &baud_code, &code), RC_OK);
    EXPECT_EQ(baud_code, 5);
}

TEST_F(ModemControl, ResetOnAPortThatIsNotOpenGivesTheCodeOfTheRateRead) {
    md().port_no = 2;
    int16_t baud_code = 0, code = 0;
    EXPECT_EQ(reset_hm(modem_, &baud_code, &code), RC_NOT_OPEN);
    EXPECT_EQ(baud_code, -1);
    EXPECT_EQ(code, -1);
}

// ---- init_hm ----

// A modem that answers its identification with `ident` and everything else with OK
// (or with ERROR for lines that start with `error_for`).
void identifying_modem(ScriptedModem& s, std::string ident, std::string error_for = "") {
    s.echo = true;
    // Both strings are captured by value, since the script runs long after this function has
    // returned. The last character, the carriage return, is cut off before comparing, and
    // error_for matches only at the start of the line.
    s.script = [ident, error_for](ScriptedModem& sm, const SentLine& l) {
        std::string text = l.text.substr(0, l.text.size() - 1);
        if (text == "ATQ0I0") sm.say(verbose(ident) + verbose("OK"));
        else if (!error_for.empty() && text.rfind(error_for, 0) == 0) sm.say(verbose("ERROR"));
        else sm.say(verbose("OK"));
    };
}

TEST_F(ModemControl, InitIdentifiesModel4From240AndProgramsTheModem) {
    identifying_modem(sm(), "240");
    int16_t code = 99;
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    EXPECT_EQ(code, HM_OK);
    EXPECT_EQ(md().model, 4);
    EXPECT_STREQ(md().dial_chars, "TPR,;*#()-/!@W");
    // The order matters: identification, the model's own command, the S registers, then echo and
    // result form. Resetting to factory settings with &F after the S registers would undo them.
    // S2=43 is the code of '+', and S12=75 is the 1500 ms guard in units of 20 ms.
    EXPECT_EQ(sm().texts(), (std::vector<std::string>{"ATQ0I0\r", "ATQ0&FX4\r", "ATQ0S0=0S2=43S6=2S7=30S12=75\r",
                                                      "ATQ0E0V1M1\r"}));
}

TEST_F(ModemControl, IdentificationAnswerSelectsTheModelAndItsCommand) {
    struct Case {
        const char* ident;
        int16_t model;
        const char* model_cmd;  // nullptr: none
        const char* dial_chars;
    };
    // The answer is searched for "12", then "13", then "24", anywhere in the text. "2412" holds
    // both "24" and "12" and gives model 2; an answer with none of them gives model 1, which has
    // no command of its own.
    const std::vector<Case> cases = {
        {"1200", 2, "ATQ0X1\r", "TPR,;*#()-"},
        {"2412", 2, "ATQ0X1\r", "TPR,;*#()-"},        // "12" wins over "24"
        {"1312", 2, "ATQ0X1\r", "TPR,;*#()-"},        // and over "13"
        {"135", 3, "ATQ0X4\r", "TPR,;*#()-/!@W"},
        {"2413", 3, "ATQ0X4\r", "TPR,;*#()-/!@W"},     // "13" wins over "24"
        {"240", 4, "ATQ0&FX4\r", "TPR,;*#()-/!@W"},
        {"HAYES 9600", 1, nullptr, "TPR,;*#()-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ident);
        // A structure set up anew has no known model; without this, later cases would skip ATQ0I0
        // and keep the model of the case before.
        ASSERT_EQ(struc_hm(&modem_), RC_OK);
        sm().forget();
        identifying_modem(sm(), c.ident);
        int16_t code = 99;
        ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
        EXPECT_EQ(md().model, c.model);
        EXPECT_STREQ(md().dial_chars, c.dial_chars);
        std::vector<std::string> want = {"ATQ0I0\r"};
        if (c.model_cmd) want.push_back(c.model_cmd);
        want.push_back("ATQ0S0=0S2=43S6=2S7=30S12=75\r");
        want.push_back("ATQ0E0V1M1\r");
        EXPECT_EQ(sm().texts(), want);
        m().run_for(kSecond);
    }
}

TEST_F(ModemControl, InitOnAnIdentifiedModelAddsTheDialCharactersOnce) {
    identifying_modem(sm(), "135");
    md().model = 3;
    // "W" and "!" are already there, so of the four extra characters "/!@W" only "/" and "@" are
    // appended. The basic set is not put back, and the second init_hm finds nothing left to add.
    std::strcpy(md().dial_chars, "0123W!");
    int16_t code = 0;
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    EXPECT_STREQ(md().dial_chars, "0123W!/@") << "only the missing ones, in order";
    const std::vector<std::string> once = {"ATQ0X4\r", "ATQ0S0=0S2=43S6=2S7=30S12=75\r", "ATQ0E0V1M1\r"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(sm().texts(), twice) << "no identification once the model is known";
}

TEST_F(ModemControl, SRegisterLineTakesTheFieldsAsSigned16BitDecimals) {
    identifying_modem(sm(), "");
    // A known model skips the identification, and model 1 has no command of its own, so the
    // S-register line comes first.
    md().model = 1;
    md().rings = 65535;              // S0=-1
    // 0xC8 is 200, which as a signed 8-bit value is 200 - 256 = -56.
    md().esc_char = char(0xC8);      // a signed character: S2=-56
    md().dt_wait = 5;
    md().dcd_wait = 45;
    md().esc_guard = 1019;           // S12 = 1019 / 20 = 50
    int16_t code = 0;
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    EXPECT_EQ(sm().texts(), (std::vector<std::string>{"ATQ0S0=-1S2=-56S6=5S7=45S12=50\r", "ATQ0E0V1M1\r"}));
}

TEST_F(ModemControl, InitSetsThePortToInitBaudOnlyWhenAskedAndKnown) {
    struct Case {
        int16_t set_baud;
        int16_t init_baud;
        int16_t port_after;
    };
    // In turn: asked but the rate is unknown (-1), known but not asked, and both. Only the last
    // moves the port, from code 5 to 4.
    for (const Case& c : {Case{1, -1, 5}, Case{0, 4, 5}, Case{1, 4, 4}}) {
        SCOPED_TRACE(c.set_baud * 10 + c.init_baud);
        ASSERT_EQ(setop_v1(1, 1, 5), RC_OK);
        md().model = 1;
        md().init_baud = c.init_baud;
        identifying_modem(sm(), "");
        int16_t code = 0;
        // The return code is left unchecked, as this loop is about the port's rate alone.
        init_hm(modem_, &code, c.set_baud);
        EXPECT_EQ(baud(), c.port_after);
    }
    // A code the driver refuses ends init_hm before anything is sent.
    sm().forget();
    md().init_baud = 12;
    int16_t code = 0;
    EXPECT_EQ(init_hm(modem_, &code, 1), RC_BAD_VALUE);
    EXPECT_TRUE(sm().lines().empty());
}

TEST_F(ModemControl, ErrorToTheSRegisterLineDoesNotStopTheConfiguration) {
    // Matches only the S-register line, the third of four; the last line is still sent and its OK
    // is what code holds.
    identifying_modem(sm(), "240", "ATQ0S0=");
    int16_t code = 0;
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    EXPECT_EQ(code, HM_OK) << "the answer to the configuration";
    ASSERT_EQ(sm().texts().size(), 4u);
    EXPECT_EQ(sm().texts().back(), "ATQ0E0V1M1\r");

    // The model is known from the first run, so no identification is sent. An ERROR to the last
    // line shows in code, while init_hm itself still returns RC_OK.
    identifying_modem(sm(), "240", "ATQ0E0");
    ASSERT_EQ(init_hm(modem_, &code, 0), RC_OK);
    EXPECT_EQ(code, HM_ERROR);
}

TEST_F(ModemControl, InitPassesOnASilentModem) {
    int16_t code = 0;
    EXPECT_EQ(init_hm(modem_, &code, 0), RC_NO_RESPONSE);
    EXPECT_EQ(md().model, 0) << "no answer, no identification";
    EXPECT_EQ(sm().texts().size(), 2u) << "two attempts of ATQ0I0";
}

// ---- isdcd_hm ----

TEST_F(ModemControl, CarrierIsReportedAsTheFlagBit) {
    int16_t dcd = 99;
    ASSERT_EQ(isdcd_hm(modem_, &dcd), RC_OK);
    EXPECT_EQ(dcd, 0);
    peer().set_line(wire::kDCD, true);
    // Gives the emulated machine time to carry the line change to the port before it is read.
    m().run_for(kMilli);
    ASSERT_EQ(isdcd_hm(modem_, &dcd), RC_OK);
    EXPECT_EQ(dcd, 4);
    peer().set_line(wire::kDCD, false);
    m().run_for(kMilli);
    ASSERT_EQ(isdcd_hm(modem_, &dcd), RC_OK);
    EXPECT_EQ(dcd, 0);

    md().port_no = 2;
    // When the port is not open, the caller's variable must stay untouched, so it is given a value
    // that no carrier reading has.
    dcd = 99;
    EXPECT_EQ(isdcd_hm(modem_, &dcd), RC_NOT_OPEN);
    EXPECT_EQ(dcd, 99);
}

// ---- hngup_hm ----

TEST_F(ModemControl, HangUpWhoseCarrierDropsWithDtrSendsNothing) {
    peer().set_line(wire::kDCD, true);
    m().run_for(kMilli);
    // The modem drops carrier 150 ms after DTR.
    sm().on_outputs = [](ScriptedModem& s, uint8_t lines) {
        // The drop at 150 ms falls inside the roughly 200 ms that hngup_hm takes, so carrier is
        // already gone when it decides whether to escape.
        if (!(lines & wire::kDTR)) s.peer().set_line_at(s.now() + 150 * kMilli, wire::kDCD, false);
    };
    const Time start = m().now();
    ASSERT_EQ(hngup_hm(modem_), RC_OK);
    EXPECT_GE(ms_since(start), 198.0);
    EXPECT_LT(ms_since(start), 210.0);
    // Another second of running would bring out anything still queued for sending.
    m().run_for(kSecond);
    EXPECT_EQ(sent(), "");
    EXPECT_FALSE(dtr());
}

TEST_F(ModemControl, HangUpWithCarrierStillUpEscapesAndSendsTheHangUpCommand) {
    peer().set_line(wire::kDCD, true);
    m().run_for(kMilli);
    // Carrier ignores the loss of DTR here and falls only 100 ms after the hang-up command, which
    // forces the longer way through hngup_hm.
    answer_with([&](const std::string& t) -> std::string {
        if (t == "+++") return verbose("OK");
        if (t == "ATQ0H0") peer().set_line_at(sm().now() + 100 * kMilli, wire::kDCD, false);
        return verbose("OK");
    });
    const Time start = m().now();
    ASSERT_EQ(hngup_hm(modem_), RC_OK);
    m().run_for(kSecond);
    EXPECT_EQ(sm().texts(), (std::vector<std::string>{"+++", "ATQ0H0\r"}));
    // DTR: dropped at once, up for the hang-up command only, down again.
    const auto lines = sm().lines();
    // Searching from start leaves out DTR changes made before the call, such as those from opening
    // the port.
    auto down = peer().output_change(wire::kDTR, false, start);
    auto up = peer().output_change(wire::kDTR, true, start);
    ASSERT_TRUE(down && up);
    EXPECT_LT(*down, lines[0].start);
    // DTR stays low during the whole escape and rises only between its last character and the
    // first of the hang-up command.
    EXPECT_GT(*up, lines[0].end);
    EXPECT_LE(*up, lines[1].start);
    auto down_again = peer().output_change(wire::kDTR, false, *up);
    ASSERT_TRUE(down_again.has_value());
    // Dropping DTR before the command has left the port could make the modem miss its end, so the
    // fall must not come before the line's end.
    EXPECT_GE(*down_again, lines[1].end);
    EXPECT_FALSE(dtr());
    int16_t dcd = 99;
    ASSERT_EQ(isdcd_hm(modem_, &dcd), RC_OK);
    EXPECT_EQ(dcd, 0);
}

TEST_F(ModemControl, HangUpOnAPortThatIsNotOpenGivesItsCode) {
    md().port_no = 4;
    EXPECT_EQ(hngup_hm(modem_), RC_NOT_OPEN);
    // Port 0 is no valid number at all, which is told apart from a valid port that is merely not
    // open.
    md().port_no = 0;
    EXPECT_EQ(hngup_hm(modem_), RC_BAD_PORT);
}

}  // namespace
}  // namespace modemtest
