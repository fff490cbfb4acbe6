// PROBAX's formatter: the integer sizes of a 16-bit program and every format the console
// prints with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/format.h"

namespace {

using probax::FmtArg;

// One formatter call. The arguments stand in the order the conversions take them, a width or
// precision given by an asterisk before its value.
struct Case {
    const char* fmt;
    std::vector<FmtArg> args;
    std::string expected;
};

std::string run(const Case& c) { return probax::vformat(c.fmt, c.args); }

TEST(ConsoleFormat, IntegersAreSixteenBitsUnlessLong) {
    // Without l only the low 16 bits count: 40000 - 65536 is -25536, 0x18000 leaves 0x8000, which
    // is -32768, and 0x12345 leaves 0x2345, which is 9029. The casts on the long values fix their
    // width and sign before they become arguments.
    const Case cases[] = {
        {"%d", {0}, "0"},
        {"%d", {-5}, "-5"},
        {"%d", {32767}, "32767"},
        {"%d", {40000}, "-25536"},         // an int is 16 bits
        {"%d", {0x18000}, "-32768"},       // only the low 16 bits
        {"%u", {-1}, "65535"},
        {"%u", {65536 + 7}, "7"},
        {"%ld", {100000}, "100000"},
        {"%ld", {int32_t(-100000)}, "-100000"},
        {"%ld", {uint32_t(0x80000000u)}, "-2147483648"},
        {"%lu", {uint32_t(0xFFFFFFFFu)}, "4294967295"},
        {"%X", {0xABCD}, "ABCD"},
        {"%x", {0xABCD}, "abcd"},
        {"%X", {-1}, "FFFF"},
        {"%04X", {0x3F8}, "03F8"},
        {"%04X", {int16_t(0x6030)}, "6030"},
        {"%04X", {0}, "0000"},
        {"%02hX", {0x0D}, "0D"},
        {"%02hX", {0x1B0}, "1B0"},         // h: 16 bits; two digits are a minimum
        {"%02hX", {0x7F}, "7F"},
        {"%hd", {0x12345}, "9029"},
        {"%lX", {uint32_t(0x12345678)}, "12345678"},
        {"%o", {8}, "10"},
        {"%#o", {8}, "010"},
        {"%#x", {255}, "0xff"},
        {"%#X", {0}, "0"},
        {"%i", {-12}, "-12"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.fmt;
}

TEST(ConsoleFormat, WidthsFlagsAndPrecision) {
    // For "%*d" the pair {4, 3} is width 4, value 3; a width of -4 means left-justified in four
    // columns. Precision works before width: -5 with "%6.3d" first becomes -005 and is then padded
    // to six.
    const Case cases[] = {
        {"%3d", {7}, "  7"},
        {"%3d", {1234}, "1234"},           // a width never cuts
        {"%-3d|", {7}, "7  |"},
        {"%-5d|", {9600}, "9600 |"},
        {"%5d", {-42}, "  -42"},
        {"%05d", {-42}, "-0042"},
        {"%5u", {1500}, " 1500"},
        {"%1d", {1}, "1"},
        {"%2d", {9}, " 9"},
        {"%2d", {15}, "15"},
        {"%+d", {5}, "+5"},
        {"% d", {5}, " 5"},
        {"%.3d", {5}, "005"},
        {"%6.3d", {-5}, "  -005"},
        {"%06.3d", {5}, "   005"},        // a precision turns the 0 flag off
        {"%.0d|", {0}, "|"},
        {"%*d", {4, 3}, "   3"},
        {"%*d|", {-4, 3}, "3   |"},
        {"%-*d|", {3, 1}, "1  |"},
        {"%.*s", {2, "abc"}, "ab"},
        {"%5c", {'+'}, "    +"},
        {"%-3c|", {'x'}, "x  |"},
        {"%5s", {"AT"}, "   AT"},
        {"%5s", {"E0V1M1"}, "E0V1M1"},
        {"%-5s|", {"ab"}, "ab   |"},
        {"%.2s", {"Even"}, "Ev"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.fmt;
}

TEST(ConsoleFormat, CharactersStringsPointersAndText) {
    const std::string name = "open_v1 ";  // an argument views its string: it must outlive the call
    // A double word printed with %Fp is split into halves, so 0xB8000010 reads B800:0010, while %p
    // and %Np print the offset alone. An unknown conversion consumes no argument: in "%y%d" the 3
    // is left for %d. For %c, 0x141 is cut to 0x41, the letter A.
    const Case cases[] = {
        {"%c", {'A'}, "A"},
        {"%c", {0x141}, "A"},              // low 8 bits
        {" %c ", {' '}, "   "},
        {"%s", {"found.\n"}, "found.\n"},
        {"%s", {static_cast<const char*>(nullptr)}, "(null)"},
        {"%s", {name}, "open_v1 "},
        {"%Fp", {pc::FarPtr(0x1234, 0x00AB)}, "1234:00AB"},
        {"%Fp", {pc::FarPtr()}, "0000:0000"},
        {"%Fp", {uint32_t(0xB8000010)}, "B800:0010"},  // a double word: segment high
        {"%p", {pc::FarPtr(0x1234, 0x00AB)}, "00AB"},
        {"%Np", {pc::FarPtr(0x1234, 0x00AB)}, "00AB"},
        {"100%%", {}, "100%"},
        {"%d Function : %s", {0, "open_v1 "}, "0 Function : open_v1 "},
        {"%04X Function : %s", {int16_t(-32768), "stat_v1 "}, "8000 Function : stat_v1 "},
        {"%2d  %s : %02hX", {11, "Interrupt vector         ", 0x0C},
         "11  Interrupt vector          : 0C"},
        {" Port structure address = %04X:%04X", {0x1001, 0x0010}, " Port structure address = 1001:0010"},
        {"plain text", {}, "plain text"},
        {"%y%d", {3}, "%y3"},              // not a conversion: as it stands
        {"%d %d", {1}, "1 0"},             // a missing argument reads as 0
        {"%s|", {}, "|"},
        {"end %", {}, "end %"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.fmt;
}

TEST(ConsoleFormat, NulCharacterIsKept) {
    std::string s = probax::format_text("[%c]", 0);
    // The length is asserted first because the next line indexes the string; output cut at the NUL
    // would hold only the bracket.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], '\0');
}

TEST(ConsoleFormat, TypedArgumentsOfEveryWidth) {
    // Each narrow type has to keep its own sign when widened: int8_t -1 stays -1, while uint8_t
    // 200 stays 200 and true prints as 1.
    EXPECT_EQ(probax::format_text("%d %u %d %ld", int8_t(-1), uint8_t(200), true, int64_t(-7)), "-1 200 1 -7");
    // 0xFFFF arrives unsigned but is read as a signed 16-bit int, hence -1.
    EXPECT_EQ(probax::format_text("%d", uint16_t(0xFFFF)), "-1");
    EXPECT_EQ(probax::format_text("%s and %s", std::string_view("this"), "that"), "this and that");
}

}  // namespace
