// PROBAX's modem functions 41-54 and the MODEM editor, on the wiring of
// `probax --com3 modem`: virtual Hayes modems on COM1 (5550001) and COM3 (5550003), a
// loopback plug in COM2, nothing in COM4. Screens are compared whole at the key waits.
//
// A record belongs to one index of the console's modem table, and choosing an index with
// function 41 refills its record with the defaults (port 1), so a record for COM3 gets its
// port number from the editor after every selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_test_util.h"
#include "level1/level1.h"
#include "wire/hayes_modem.h"

namespace {

using contest::kModemMenu;
using contest::patch;
using contest::ProbaxSession;

// The work area's rows (each "NN|text"), then the result line at the press-any-key wait.
std::string at_result(std::string_view rows, std::string_view result, int bells) {
    return patch(kModemMenu, std::string(rows) + "\n24|  Press any key to continue ...          Return Code : " +
                                 std::string(result) + "\ncursor 24,32 lines 6-7 bells " + std::to_string(bells) +
                                 "\n");
}

// Rows 9-23 of the MODEM display of a fresh record.
const std::string kDefaultRecord = R"(
 9|MODEM structure for modem #0
10|
11|  1-Port no.    =     1     2-Model code  =     0     3-I.B. delay  =    10
12|  4-Esc grdtime =  1500     5-Resp delay  =   400     6-D.tone wait =     2
13|  7-DCD wait    =    30     8-Rings/answr =     0     9-Query t.out =  1000
14| 10-Query retry =     2    11-Esc char    =     +    12-Cmd prefix  =    AT
15| 13-Cmd suffix  =    13    14-Resp-on     =    Q0    15-Reset       =     Z
16| 16-Get-ID      =    I0    17-Dial prefix =    DT    18-Answer      =     A
17| 19-Hangup      =    H0    20-Init baud   =    -1
18| 21-Baud codes  =  4  2  5  6  -1  -1
19| 22-Dial chars  = TPR,;*#()-
20| 23-Config str  = E0V1M1
21|    Command string        =
22|    Response string       =
23|    Dial string           =
)";

// The display of a record (the default one patched with `record`) with the work-area rows
// `rows`, where the editor asks for the field number.
std::string at_field_prompt(std::string_view record, std::string_view rows) {
    return patch(patch(kModemMenu, kDefaultRecord), std::string(record) + std::string(rows) +
                                                        "\ncursor 2,30 lines 6-7 bells 0\n");
}

// The same display at the result line of an edit.
std::string after_edit(std::string_view record, std::string_view rows) {
    return patch(at_result(rows, "0 Function : altermd", 0), std::string(kDefaultRecord) + std::string(record));
}

class ConsoleModem : public testing::Test {
protected:
    ProbaxSession s{ProbaxSession::WithModems{}};

    void SetUp() override {
        s.start();
        s.run({"103"});
        ASSERT_EQ(s.screen(), kModemMenu);
    }
    void TearDown() override {
        EXPECT_EQ(s.error(), "");
        EXPECT_TRUE(s.m().faults().empty());
    }

    // The key after a result line: back at the function prompt of the modem menu.
    void next() {
        s.type("x");
        ASSERT_EQ(s.screen(), kModemMenu);
    }
    // Function 1 on COMn with 50-byte queues.
    void open(int port) {
        static const char* const kLevel[4] = {"4", "3", "5", "7"};
        static const char* const kAddress[4] = {"0x3F8", "0x2F8", "0x3E8", "0x2E8"};
        s.run({"1", std::to_string(port), "50", "50", kLevel[port - 1], kAddress[port - 1]});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : open_v1"), std::string::npos) << s.screen();
        next();
    }
    // Function 41: `index` becomes the current modem, its record the defaults.
    void select(int index) {
        s.run({"41", std::to_string(index)});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : struc_hm"), std::string::npos) << s.screen();
        next();
    }
    // Function 44, field 1: the current record's port.
    void set_port(int port) {
        s.run({"44", "1", std::to_string(port)});
        ASSERT_NE(s.screen().find("Return Code : 0 Function : altermd"), std::string::npos) << s.screen();
        next();
    }
    // A record for COMn as the current modem `index`.
    void modem_on(int index, int port) {
        ASSERT_NO_FATAL_FAILURE(select(index));
        if (port != 1) {
            ASSERT_NO_FATAL_FAILURE(set_port(port));
        }
    }
    // COM1 dials COM3 with a bare cmd_hm: the call is on its way while the console goes on.
    void call_com3_from_com1() {
        ASSERT_NO_FATAL_FAILURE(modem_on(0, 1));
        s.run({"45", "DT5550003"});
        ASSERT_EQ(s.screen(), at_result(R"(
 1|                   Function : 45
 2|              Modem command : DT5550003
 3|         Characters written : 14)",
                                        "0 Function : cmd_hm", 0));
        next();
    }
    wire::HayesModem& com(int n) { return *s.modem(n); }
};

// ---------------------------------------------------------------- without a record

// Before function 41 the current modem has no record: every function passes the null
// record on and shows the modem layer's 100 with the bell, after what it prints whatever
// the code; the editor says "alter md".
TEST_F(ConsoleModem, EveryFunctionWithoutARecordShowsOneHundred) {
    struct Case {
        std::vector<std::string_view> entries;
        const char* rows;
        const char* name;
    };
    const std::vector<Case> cases = {
        {{"42"}, "", "reset_hm"},
        {{"43", "0"}, "\n 2|   1 to set baud rate, or 0 : 0", "init_hm"},
        {{"44"}, "", "alter md"},
        {{"45", "AT"}, "\n 2|              Modem command : AT\n 3|         Characters written : 0", "cmd_hm"},
        {{"46", "10"},
         // the text buffer holds what 45 left in it
         "\n 2|       Number of Characters : 10\n 3|  Number of characters read : 0\n 4|                   Response : AT",
         "resp_hm"},
        {{"47", "I0"}, "\n 2|              Modem command : I0\n 3|                       Code : -1", "query_hm"},
        {{"48"}, "\n 2|                       Code : -1", "gocmd_hm"},
        {{"49", "5550003"}, "\n 2|             Number to dial : 5550003\n 3|                       Code : -1", "dial_hm"},
        {{"50"}, "", "hngup_hm"},
        {{"51"}, "", "isdcd_hm"},
        {{"52"}, "\n 2|              Response code = -1", "ansr_hm"},
        {{"53", "1"}, "\n 2|       Rings to auto-answer : 1\n 3|              Response code = -1", "aansr_hm"},
        {{"54", "1"}, "\n 2|         Timeout in seconds : 1\n 3|              Response code = -1", "cwait_hm"},
    };
    for (const Case& c : cases) {
        for (std::string_view e : c.entries) s.type(std::string(e) + "\r");
        EXPECT_EQ(s.screen(), at_result(std::string("\n 1|                   Function : ") + std::string(c.entries[0]) + c.rows,
                                        std::string("100 Function : ") + c.name, 1))
            << c.entries[0];
        ASSERT_NO_FATAL_FAILURE(next());
    }
    EXPECT_EQ(com(1).s_register(0), 0);
    EXPECT_FALSE(com(1).off_hook());
}

// ---------------------------------------------------------------- 41 and the editor

TEST_F(ConsoleModem, SelectModemAsksUntilTheIndexIsInRange) {
    s.run({"41", "4", "-1", "2"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 41
 2|       Current modem is #0
 3| Enter index of modem (0-3) : 4
 4| Enter index of modem (0-3) : -1
 5| Enter index of modem (0-3) : 2)",
                                    "0 Function : struc_hm", 0));
    next();
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_field_prompt(" 9|MODEM structure for modem #2", R"(
 1|                   Function : 44
 2| Field to change (0 = exit) :)"));
    // Field 0 leaves the editor with no result line.
    s.run({"0"});
    EXPECT_EQ(s.screen(), kModemMenu);
    s.run({"41", "0x2"});
    EXPECT_NE(s.screen().find(" 2|       Current modem is #2\n"), std::string::npos) << s.screen();
}

// Out of memory for a new record: 50, and the slot stays empty.
TEST_F(ConsoleModem, SelectModemWithoutMemoryShowsFifty) {
    s.m().heap_limit(0);
    s.run({"41", "1"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 41
 2|       Current modem is #0
 3| Enter index of modem (0-3) : 1)",
                                    "50 Function : struc_hm", 1));
    next();
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_result("\n 1|                   Function : 44", "100 Function : alter md", 1));
}

// The number fields take the entry as it is; a field number outside 1-23 changes nothing
// but draws the record again.
TEST_F(ConsoleModem, EditorNumberFields) {
    struct Case {
        std::vector<std::string_view> entries;
        const char* prompts;  // rows 3 on
        const char* record;   // the rows that change
    };
    const std::vector<Case> cases = {
        {{"1", "3"},
         "\n 3|                Port number : 3",
         "\n11|  1-Port no.    =     3     2-Model code  =     0     3-I.B. delay  =    10"},
        {{"2", "7"},
         "\n 3|  Enter model code (0 to 4) : 7",
         "\n11|  1-Port no.    =     1     2-Model code  =     7     3-I.B. delay  =    10"},
        {{"6", "0x10"},
         "\n 3|              Dialtone wait : 0x10",
         "\n12|  4-Esc grdtime =  1500     5-Resp delay  =   400     6-D.tone wait =    16"},
        // 40000 is read as -25536 and stored as its 16 bits; the display shows them signed.
        {{"9", "40000"},
         "\n 3|              Query timeout : 40000",
         "\n13|  7-DCD wait    =    30     8-Rings/answr =     0     9-Query t.out = -25536"},
        {{"10", "-3"},
         "\n 3|              Query retries : -3",
         "\n14| 10-Query retry =    -3    11-Esc char    =     +    12-Cmd prefix  =    AT"},
        // Only the low 8 bits, as the suffix's first byte: 266 is a line feed.
        {{"13", "266"},
         "\n 3|   ASCII code of cmd suffix : 266",
         "\n15| 13-Cmd suffix  =    10    14-Resp-on     =    Q0    15-Reset       =     Z"},
        {{"20", "5"}, "\n 3|      Initial baudrate code : 5", "\n17| 19-Hangup      =    H0    20-Init baud   =     5"},
        // A position outside 0-5 is asked again; the code is stored whatever it is.
        {{"21", "6", "-1", "2", "99"},
         "\n 3| Position to change (0 - 5) : 6\n 4| Position to change (0 - 5) : -1\n"
         " 5| Position to change (0 - 5) : 2\n 6|    Enter new baudrate code : 99",
         "\n18| 21-Baud codes  =  4  2  99  6  -1  -1"},
        {{"30"}, "", ""},
        {{"-2"}, "", ""},
    };
    ASSERT_NO_FATAL_FAILURE(select(0));
    for (const Case& c : cases) {
        s.run({"44"});
        ASSERT_EQ(s.screen(), at_field_prompt("", "\n 1|                   Function : 44\n 2| Field to change (0 = exit) :"));
        for (std::string_view e : c.entries) s.type(std::string(e) + "\r");
        EXPECT_EQ(s.screen(), after_edit(c.record, std::string("\n 1|                   Function : 44\n"
                                                               " 2| Field to change (0 = exit) : ") +
                                                       std::string(c.entries[0]) + c.prompts))
            << "field " << c.entries[0];
        ASSERT_NO_FATAL_FAILURE(next());
        ASSERT_NO_FATAL_FAILURE(select(0));  // the defaults again for the next case
    }
}

// A text entry longer than its field is cut to the field's capacity (7 or 41 characters):
// the display shows the cut text and the field behind it unchanged.
TEST_F(ConsoleModem, EditorTextFieldsAreCutToTheirCapacity) {
    const std::string long50 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    struct Case {
        std::string field, prompt, entry, record;
    };
    const std::vector<Case> cases = {
        {"12", "             Command prefix", "ABCDEFGHIJ",
         "14| 10-Query retry =     2    11-Esc char    =     +    12-Cmd prefix  = ABCDEFG\n"
         "15| 13-Cmd suffix  =    13    14-Resp-on     =    Q0    15-Reset       =     Z"},
        {"14", "        Responses-on string", "Q1", "15| 13-Cmd suffix  =    13    14-Resp-on     =    Q1    15-Reset       =     Z"},
        {"15", "               Reset string", "&F0Z0 and more",
         "15| 13-Cmd suffix  =    13    14-Resp-on     =    Q0    15-Reset       = &F0Z0 a"},
        {"16", "            Get I.D. string", "I3", "16| 16-Get-ID      =    I3    17-Dial prefix =    DT    18-Answer      =     A"},
        {"17", "                Dial prefix", "DP", "16| 16-Get-ID      =    I0    17-Dial prefix =    DP    18-Answer      =     A"},
        {"18", "              Answer string", "A", "16| 16-Get-ID      =    I0    17-Dial prefix =    DT    18-Answer      =     A"},
        // The hang-up command comes right behind dial_chars in the record.
        {"19", "              Hangup string", "", "17| 19-Hangup      =          20-Init baud   =    -1"},
        {"22", "      Valid dial characters", long50,
         "19| 22-Dial chars  = " + long50.substr(0, 41) +
             "\n17| 19-Hangup      =    H0    20-Init baud   =    -1"},
        // The working strings follow config_str.
        {"23", "       Configuration string", long50 + long50.substr(0, 20),
         "20| 23-Config str  = " + long50.substr(0, 41) + "\n21|    Command string        ="},
    };
    ASSERT_NO_FATAL_FAILURE(select(0));
    for (const Case& c : cases) {
        s.run({"44", c.field, c.entry});
        // A long entry runs on from the prompt's row into the next.
        const std::string line = c.prompt + " : " + c.entry;
        std::string rows = "\n 1|                   Function : 44\n 2| Field to change (0 = exit) : " + c.field +
                           "\n 3|" + line.substr(0, 80);
        if (line.size() > 80) rows += "\n 4|" + line.substr(80);
        rows.erase(rows.find_last_not_of(' ') + 1);  // as the dump shows a row
        EXPECT_EQ(s.screen(), after_edit("\n" + c.record, rows)) << "field " << c.field;
        ASSERT_NO_FATAL_FAILURE(next());
        ASSERT_NO_FATAL_FAILURE(select(0));
    }
}

// Field 11 takes the next character of standard input, echoed; no Enter.
TEST_F(ConsoleModem, EditorEscapeCharacterIsOneKey) {
    ASSERT_NO_FATAL_FAILURE(select(0));
    s.run({"44", "11"});
    s.type("#");
    EXPECT_EQ(s.screen(), after_edit("14| 10-Query retry =     2    11-Esc char    =     #    12-Cmd prefix  =    AT", R"(
 1|                   Function : 44
 2| Field to change (0 = exit) : 11
 3|          Escape character #)"));
    next();
    // Choosing the modem again brings every default back.
    select(0);
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_field_prompt("", "\n 1|                   Function : 44\n 2| Field to change (0 = exit) :"));
}

// ---------------------------------------------------------------- talking to a modem

TEST_F(ConsoleModem, CommandThenResponseWithTheEchoRemoved) {
    ASSERT_NO_FATAL_FAILURE(select(0));
    // Port not open yet: the codes of level one come through.
    s.run({"45", "I0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 45
 2|              Modem command : I0
 3|         Characters written : 0)",
                                    "3 Function : cmd_hm", 1));
    next();
    // The text buffer still holds the command typed for 45.
    s.run({"46", "42"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 46
 2|       Number of Characters : 42
 3|  Number of characters read : 0
 4|                   Response : I0)",
                                    "3 Function : resp_hm", 1));
    next();

    open(1);
    s.run({"45", "i0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 45
 2|              Modem command : i0
 3|         Characters written : 7)",
                                    "0 Function : cmd_hm", 0));
    next();
    // The echo ATQ0I0 CR (7) and the answer (13) arrive; the echo is cut off.
    s.run({"46", "42"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 46
 2|       Number of Characters : 42
 3|  Number of characters read : 20
 4|                   Response : <CR><LF>240<CR><LF><CR><LF>OK<CR><LF>)",
                                    "0 Function : resp_hm", 0));
    next();
    // The record keeps the last command line and response.
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_field_prompt(R"(
21|    Command string        = ATQ0I0<CR>
22|    Response string       = <CR><LF>240<CR><LF><CR><LF>OK<CR><LF>)",
                                          "\n 1|                   Function : 44\n 2| Field to change (0 = exit) :"));
}

// query_hm with the answer; then on COM4, where nothing is plugged in (CTS not required, so
// the command leaves), nothing answers.
TEST_F(ConsoleModem, QueryAndAModemThatDoesNotRespond) {
    open(1);
    open(4);
    ASSERT_NO_FATAL_FAILURE(select(0));
    s.run({"47", "I0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 47
 2|              Modem command : I0
 3|                   Response : <CR><LF>240<CR><LF><CR><LF>OK<CR><LF>
 4|                       Code : 0)",
                                    "0 Function : query_hm", 0));
    next();
    s.run({"12", "4", "9", "0"});
    ASSERT_NE(s.screen().find("Return Code : 0 Function : setop_v1"), std::string::npos) << s.screen();
    s.type("x");
    s.run({"103"});
    ASSERT_NO_FATAL_FAILURE(set_port(4));
    s.run({"47", "I0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 47
 2|              Modem command : I0
 3|      Modem did not respond                       Code : -1)",
                                    "102 Function : query_hm", 1));
    next();
    // reset_hm tries every listed code in both passes and gives up.
    s.run({"42"});
    EXPECT_EQ(s.screen(), at_result("\n 1|                   Function : 42", "103 Function : reset_hm", 1));
}

// reset_hm finds the modem at 1200 bit/s (the first code of the list), init_hm identifies
// it from "240" and programs it; the record shows what they changed.
TEST_F(ConsoleModem, ResetAndInitialise) {
    ASSERT_NO_FATAL_FAILURE(select(0));
    s.run({"42"});
    EXPECT_EQ(s.screen(), at_result("\n 1|                   Function : 42", "3 Function : reset_hm", 1));
    next();
    open(1);
    s.run({"42"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 42
 2| Modem reset at baud code = 4)",
                                    "0 Function : reset_hm", 0));
    next();
    s.run({"43", "0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 43
 2|   1 to set baud rate, or 0 : 0)",
                                    "0 Function : init_hm", 0));
    next();
    EXPECT_EQ(com(1).s_register(12), 75);
    EXPECT_EQ(com(1).s_register(7), 30);
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_field_prompt(R"(
11|  1-Port no.    =     1     2-Model code  =     4     3-I.B. delay  =    10
17| 19-Hangup      =    H0    20-Init baud   =     4
19| 22-Dial chars  = TPR,;*#()-/!@W
21|    Command string        = ATQ0E0V1M1<CR>
22|    Response string       = <CR><LF>OK<CR><LF>)",
                                          "\n 1|                   Function : 44\n 2| Field to change (0 = exit) :"));
}

// The whole call: COM3's modem answers by itself after one ring (S0=1), COM1 dials it and
// sees CONNECT 2400, escapes to command mode with the call kept, and hangs up.
TEST_F(ConsoleModem, DialTheAutoAnsweringModemOnCom3AndHangUp) {
    open(1);
    open(3);
    ASSERT_NO_FATAL_FAILURE(modem_on(0, 3));
    s.run({"45", "S0=1"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 45
 2|              Modem command : S0=1
 3|         Characters written : 9)",
                                    "0 Function : cmd_hm", 0));
    next();
    s.run({"46", "42"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 46
 2|       Number of Characters : 42
 3|  Number of characters read : 15
 4|                   Response : <CR><LF>OK<CR><LF>)",
                                    "0 Function : resp_hm", 0));
    next();
    EXPECT_EQ(com(3).s_register(0), 1);

    ASSERT_NO_FATAL_FAILURE(modem_on(1, 1));
    s.run({"49", "555-0003"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 49
 2|             Number to dial : 555-0003
 3|                   Response : <CR><LF>CONNECT 2400<CR><LF>
 4|                       Code : 10)",
                                    "0 Function : dial_hm", 0));
    EXPECT_TRUE(com(1).online());
    EXPECT_TRUE(com(3).online());
    EXPECT_EQ(com(1).line_bps(), 2400u);
    next();
    s.run({"51"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 51
 2|               State of DCD = 4)",
                                    "0 Function : isdcd_hm", 0));
    next();
    s.run({"48"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 48
 2|                       Code : 0)",
                                    "0 Function : gocmd_hm", 0));
    EXPECT_FALSE(com(1).online());
    EXPECT_TRUE(com(1).carrier());
    next();
    s.run({"50"});
    EXPECT_EQ(s.screen(), at_result("\n 1|                   Function : 50", "0 Function : hngup_hm", 0));
    EXPECT_FALSE(com(1).off_hook());
    next();
    s.run({"51"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 51
 2|               State of DCD = 0)",
                                    "0 Function : isdcd_hm", 0));
    next();
    // The dial string stays in the record; the last response read is the OK to the escape.
    s.run({"44"});
    EXPECT_EQ(s.screen(), at_field_prompt(R"(
 9|MODEM structure for modem #1
21|    Command string        = ATQ0DT555-0003<CR>
22|    Response string       = <CR><LF>OK<CR><LF>
23|    Dial string           = DT555-0003)",
                                          "\n 1|                   Function : 44\n 2| Field to change (0 = exit) :"));
}

// dial_hm does not judge the result: a busy line (COM1 dialling its own number) is code 0
// with BUSY; a key pressed while the dial command goes out cancels with 13; on a port that
// is not open the level-one code shows.
TEST_F(ConsoleModem, DialBusyCancelledAndNotOpen) {
    ASSERT_NO_FATAL_FAILURE(select(0));
    s.run({"49", "5550001"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 49
 2|             Number to dial : 5550001
 3|                       Code : -1)",
                                    "3 Function : dial_hm", 1));
    next();
    open(1);
    s.run({"49", "555 0001"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 49
 2|             Number to dial : 555 0001
 3|                   Response : <CR><LF>BUSY<CR><LF>
 4|                       Code : 7)",
                                    "0 Function : dial_hm", 0));
    next();
    s.type("49\r5550003\rx");
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 49
 2|             Number to dial : 5550003
 3|                       Code : -1)",
                                    "13 Function : dial_hm", 1));
}

// COM1 calls; COM3's record answers by hand when the ring comes.
TEST_F(ConsoleModem, AnswerARingingLine) {
    open(1);
    open(3);
    ASSERT_NO_FATAL_FAILURE(call_com3_from_com1());
    ASSERT_NO_FATAL_FAILURE(modem_on(1, 3));
    s.run({"52"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 52
 2|              Response code = 10)",
                                    "0 Function : ansr_hm", 0));
    EXPECT_TRUE(com(3).online());
    EXPECT_TRUE(com(1).online());
    next();
    // COM3's record hangs up: DTR drops and its modem goes on hook.
    s.run({"50"});
    EXPECT_EQ(s.screen(), at_result("\n 1|                   Function : 50", "0 Function : hngup_hm", 0));
    EXPECT_FALSE(com(3).off_hook());
}

// No call within 10 seconds: time-out, the hang-up command, code 12. A key pressed while
// it waits cancels with 13.
TEST_F(ConsoleModem, AnswerWithoutACallTimesOutOrIsCancelled) {
    open(3);
    ASSERT_NO_FATAL_FAILURE(modem_on(0, 3));
    const wire::Time before = s.m().now();
    s.run({"52"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 52
 2|              Response code = -1)",
                                    "12 Function : ansr_hm", 1));
    EXPECT_GE(s.m().now() - before, 10 * wire::kSecond);
    next();
    s.type("52\rx");
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 52
 2|              Response code = -1)",
                                    "13 Function : ansr_hm", 1));
}

// aansr_hm sets S0 and waits through the rings for the connection; with 0 rings it
// refuses at once.
TEST_F(ConsoleModem, AutoAnswer) {
    open(1);
    open(3);
    ASSERT_NO_FATAL_FAILURE(modem_on(1, 3));
    s.run({"53", "0"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 53
 2|       Rings to auto-answer : 0
 3|              Response code = -1)",
                                    "13 Function : aansr_hm", 1));
    next();
    ASSERT_NO_FATAL_FAILURE(call_com3_from_com1());
    ASSERT_NO_FATAL_FAILURE(modem_on(1, 3));
    s.run({"53", "2"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 53
 2|       Rings to auto-answer : 2
 3|              Response code = 10)",
                                    "0 Function : aansr_hm", 0));
    EXPECT_EQ(com(3).s_register(0), 2);
    EXPECT_TRUE(com(3).online());
}

// cwait_hm: the next result (a RING of an incoming call), or a time-out.
TEST_F(ConsoleModem, ResultWait) {
    open(1);
    open(3);
    ASSERT_NO_FATAL_FAILURE(modem_on(1, 3));
    s.run({"54", "1"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 54
 2|         Timeout in seconds : 1
 3|              Response code = -1)",
                                    "12 Function : cwait_hm", 1));
    next();
    ASSERT_NO_FATAL_FAILURE(call_com3_from_com1());
    ASSERT_NO_FATAL_FAILURE(modem_on(1, 3));
    s.run({"54", "10"});
    EXPECT_EQ(s.screen(), at_result(R"(
 1|                   Function : 54
 2|         Timeout in seconds : 10
 3|              Response code = 2)",
                                    "0 Function : cwait_hm", 0));
}

}  // namespace
