/*
 * Tests for the command-line reader. parseWords builds an argv and passes it to
 * parsePixelartOptions, which yields a command (Run, Help or Unknown) plus the options read.
 * pixelartOptionsError is then checked separately on options that parsed as Run. A table of word
 * lists drives the parameterized test, and single tests cover nextArgString, the usage text and
 * the range checks.
 */
#include "pixelart_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlmr {
namespace {

// Takes the words by value so that the strings outlive the parse; argv points into their buffers
// through data().
ParsedPixelartOptions parseWords(std::vector<std::string> words)
{
    // Puts a program name in argv[0], as a real command line has, so the options start at index 1.
    words.insert(words.begin(), "qlmr-pixelart");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    // Ends argv with a null pointer as main receives it; the count passed excludes it.
    argv.push_back(nullptr);
    return parsePixelartOptions(int(words.size()), argv.data());
}

struct OptionCase {
    const char* name;
    std::vector<std::string> words;
    PixelartCommand command;
    PixelartOptions expected; // compared only for Run
};

// Starts from default options and applies one change, so each table row lists only the fields that
// differ from the defaults.
PixelartOptions with(void (*change)(PixelartOptions&))
{
    PixelartOptions options;
    change(options);
    return options;
}

class PixelartOptionsTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(PixelartOptionsTable, ReadsTheWordsLeftToRight)
{
    const OptionCase& c = GetParam();
    const ParsedPixelartOptions parsed = parseWords(c.words);
    ASSERT_EQ(parsed.command, c.command);
    // Help and Unknown results carry no options worth comparing, so only the command is checked
    // for them.
    if (c.command == PixelartCommand::Run) {
        EXPECT_EQ(parsed.options, c.expected);
    }
}

// Order matters: "--help" before "--bogus" gives Help, and "--bogus" before "--help" gives
// Unknown, so the first deciding word wins.
const OptionCase kOptionCases[] = {
    {"Defaults", {}, PixelartCommand::Run, PixelartOptions{}},
    {"Numbers",
     {"--width", "320", "--height", "180", "--nodes", "3", "--runs", "7", "--parts", "0.25"},
     PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.width = 320;
         o.height = 180;
         o.nodes = 3;
         o.runs = 7;
         o.parts = 0.25f;
     })},
    {"NegativeRunsSkipTheBenchmark", {"--runs", "-4"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.runs = -4; })},
    {"OutAndOneSided", {"--one-sided", "--out", "here/there"}, PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.twoSided = false;
         o.out = "here/there";
     })},
    {"SpritesWithBacks",
     {"--sprite", "a.png", "--back", "b.png@1,2,3,4", "--sprite", "c.png", "--sprite", "d.png", "--back", "e.png"},
     PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.fronts = {"a.png", "c.png", "d.png"};
         // backs stays parallel to fronts, one entry per sprite, with an empty string for a sprite
         // given no --back. A crop suffix such as "@1,2,3,4" is kept as part of the text.
         o.backs = {"b.png@1,2,3,4", "", "e.png"};
     })},
    {"LaterBackReplacesEarlier", {"--sprite", "a.png", "--back", "b.png", "--back", "c.png"}, PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.fronts = {"a.png"};
         // A second --back for the same sprite overwrites the first rather than adding an entry.
         o.backs = {"c.png"};
     })},
    {"MissingValueIsEmptyAndNumbersReadZero", {"--width"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.width = 0; })},
    {"MissingSpriteValueIsAnEmptySpec", {"--sprite"}, PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.fronts = {""};
         o.backs = {""};
     })},
    {"NonNumberReadsZero", {"--runs", "many", "--nodes", "x"}, PixelartCommand::Run,
     with([](PixelartOptions& o) {
         o.runs = 0;
         o.nodes = 0;
     })},
    // Out of the 32-bit range, or negative: the largest value, which the
    // checks refuse, not a wrapped small one.
    {"NumbersOutOfRangeReadAsTheLargest", {"--width", "4294967297", "--height", "-1", "--nodes", "-4294967294"},
     PixelartCommand::Run,
     with([](PixelartOptions& o) {
         // 4294967297, -1 and -4294967294 all read as 4294967295, which the option checks then
         // refuse.
         o.width = 4294967295u;
         o.height = 4294967295u;
         o.nodes = 4294967295u;
     })},
    // A run count past the signed 32-bit range keeps its sign and stays as
    // large as it can: never a small count, nor a skipped benchmark.
    {"RunsPastTheRangeStopAtItsEnd", {"--runs", "4294967297"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.runs = 2147483647; })},
    {"RunsJustPastTheRangeStayPositive", {"--runs", "2147483648"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.runs = 2147483647; })},
    {"RunsFarBelowTheRangeStayNegative", {"--runs", "-4294967295"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.runs = -2147483647 - 1; })},
    {"ValueMayLookLikeAnOption", {"--out", "--help"}, PixelartCommand::Run,
     with([](PixelartOptions& o) { o.out = "--help"; })},
    {"Help", {"--width", "10", "--help", "--bogus"}, PixelartCommand::Help, {}},
    {"UnknownWord", {"--width", "10", "--bogus", "--help"}, PixelartCommand::Unknown, {}},
    {"BareWordIsUnknown", {"sprite.png"}, PixelartCommand::Unknown, {}},
    {"BackBeforeAnySpriteIsUnknown", {"--back", "b.png", "--sprite", "a.png"}, PixelartCommand::Unknown, {}},
    {"OptionNamesAreExact", {"--sprites", "a.png"}, PixelartCommand::Unknown, {}},
};

// Names each instance by its case name, so every name in the table must be unique and a valid test
// identifier.
INSTANTIATE_TEST_SUITE_P(Words, PixelartOptionsTable, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(PixelartOptions, UnknownWordIsKept)
{
    const ParsedPixelartOptions parsed = parseWords({"--back", "x.png"});
    EXPECT_EQ(parsed.command, PixelartCommand::Unknown);
    // unknownWord holds the word that made the parse fail: here --back, which has no sprite before
    // it.
    EXPECT_EQ(parsed.unknownWord, "--back");
}

TEST(PixelartOptions, NextArgStringStopsAtTheEnd)
{
    std::string words[] = {"prog", "--out", "dir"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    int index = 1;
    // From index 1 with argc 3, the value is argv[2]. The call returns "dir" and moves index to 2.
    EXPECT_EQ(nextArgString(3, argv, index), "dir");
    EXPECT_EQ(index, 2);
    // At index 2 there is no next word below argc 3, so the call returns "" and leaves index
    // unchanged.
    EXPECT_EQ(nextArgString(3, argv, index), "");
    EXPECT_EQ(index, 2);
}

// Words given as string literals, as a test or a caller of its own holds them.
TEST(PixelartOptions, ReadsWordsGivenAsConstantText)
{
    // The count 4 covers all four entries, so "--out" is the last word and reads an empty value.
    const char* argv[] = {"qlmr-pixelart", "--sprite", "a.png", "--out"};
    int index = 1;
    EXPECT_EQ(nextArgString(4, argv, index), "a.png");
    EXPECT_EQ(index, 2);
    index = 3;
    EXPECT_EQ(nextArgString(4, argv, index), "");
    EXPECT_EQ(index, 3);

    const ParsedPixelartOptions parsed = parsePixelartOptions(4, argv);
    ASSERT_EQ(parsed.command, PixelartCommand::Run);
    EXPECT_EQ(parsed.options.fronts, std::vector<std::string>{"a.png"});
    EXPECT_EQ(parsed.options.out, "");
}

TEST(PixelartOptions, UsageIsTwoLinesWithTheSecondIndentedUnderTheFirstOption)
{
    const std::string usage = pixelartUsage();
    const std::string first = "usage: qlmr-pixelart [--sprite FILE.png[@x,y,w,h] [--back FILE.png[@x,y,w,h]]]... [--parts W]\n";
    ASSERT_EQ(usage.substr(0, first.size()), first);
    const std::string second = usage.substr(first.size());
    EXPECT_EQ(second, std::string(21, ' ') + "[--one-sided] [--width N] [--height N] [--nodes S] [--out DIR] [--runs N]\n");
    // Column 21 is the length of "usage: qlmr-pixelart " (7 + 13 + 1), which is why the second
    // line is indented by 21 spaces.
    EXPECT_EQ(first.find('['), 21u);
}

// Refused before any work: image edges outside 1..16384, nodes per pixel
// outside the synthesizer's 1..8, with the synthesizer's message, and a
// parts weight that is not a finite number.
TEST(PixelartOptions, RefusesNumbersItCannotRun)
{
    struct Case {
        std::vector<std::string> words;
        const char* error; // empty: accepted
    };
    // 1e39 overflows a float to infinity and is refused, while 3e38 is still finite. The mixed
    // rows show width is checked before nodes, and nodes before parts.
    const Case cases[] = {
        {{}, ""},
        {{"--width", "1", "--height", "1", "--nodes", "1"}, ""},
        {{"--width", "16384", "--height", "16384", "--nodes", "8"}, ""},
        {{"--runs", "-5", "--parts", "-2"}, ""},
        {{"--width", "0"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--width"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--width", "-1"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--width", "16385"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--width", "4294967297"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--height", "-2147483648"}, "--height must be a whole number from 1 to 16384 (pixels)"},
        {{"--height", "tall"}, "--height must be a whole number from 1 to 16384 (pixels)"},
        {{"--nodes", "0"}, "nodesPerPixel must be 1..8"},
        {{"--nodes"}, "nodesPerPixel must be 1..8"},
        {{"--nodes", "9"}, "nodesPerPixel must be 1..8"},
        {{"--nodes", "-4294967294"}, "nodesPerPixel must be 1..8"},
        {{"--parts", "nan"}, "partsWeight must be a finite number"},
        {{"--parts", "-inf"}, "partsWeight must be a finite number"},
        {{"--parts", "1e39"}, "partsWeight must be a finite number"},
        {{"--parts", "3e38"}, ""},
        // The width is checked first.
        {{"--nodes", "0", "--width", "0"}, "--width must be a whole number from 1 to 16384 (pixels)"},
        {{"--parts", "inf"}, "partsWeight must be a finite number"},
        {{"--parts", "-infinity"}, "partsWeight must be a finite number"},
        {{"--parts", "-0"}, ""},
        {{"--parts", "1e-45"}, ""},
        {{"--parts"}, ""}, // no value reads 0
        {{"--parts", "inf", "--nodes", "0"}, "nodesPerPixel must be 1..8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const ParsedPixelartOptions parsed = parseWords(c.words);
        // Every word list here parses as Run; the refusals come only from pixelartOptionsError.
        ASSERT_EQ(parsed.command, PixelartCommand::Run);
        EXPECT_EQ(pixelartOptionsError(parsed.options), c.error);
    }
}

} // namespace
} // namespace qlmr
