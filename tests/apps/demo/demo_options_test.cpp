/*
 * Tests the demo's command-line parsing and the check that refuses option values it cannot run
 * with. parseAndListen builds an argument vector with the program name first, runs
 * parseDemoOptions with a temporary file as the message stream, and reads back everything written
 * to it. A table of rows pairs the words with an edit to default-constructed DemoOptions and with
 * the unknown words expected; one test walks the table checking the options, the unknown list and
 * the exact messages. Other tests check the defaults and what demoOptionsError returns for image
 * sizes, terrain sizes and level-of-detail biases.
 */
#include "demo_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qlmr {
namespace {

// Deleter for unique_ptr so the temporary file is closed on every return path; the C library
// removes a tmpfile file when it is closed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The parse of qlmr-demo followed by the words, and what it reported.
struct ParseRun {
    // The options and unknown words as parseDemoOptions returned them.
    ParsedDemoOptions parsed;
    // Every character the parser wrote to its message stream, in order.
    std::string messages;
};

// The pointers in argv point into the strings of `words`, which stay alive and unchanged for the
// whole call, so they remain valid while the parser reads them.
ParseRun parseAndListen(const std::vector<std::string>& words)
{
    // The program name fills argv[0] as on a real command line, so the words under test start at
    // index 1.
    std::vector<const char*> argv{"qlmr-demo"};
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    std::unique_ptr<std::FILE, FileCloser> messages(std::tmpfile());
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void; a failure is still recorded.
    EXPECT_TRUE(messages);
    ParseRun run;
    run.parsed = parseDemoOptions(static_cast<int>(argv.size()), argv.data(), messages.get());
    // A stream open for update needs a positioning call between writing and reading; rewinding
    // also puts the read at the first message.
    std::rewind(messages.get());
    // c is an int so EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(messages.get())) != EOF;)
        run.messages += static_cast<char>(c);
    return run;
}

// For tests that only look at the options and ignore the messages.
ParsedDemoOptions parseWords(const std::vector<std::string>& words)
{
    return parseAndListen(words).parsed;
}

// One table row: a label for the failure trace, the words after the program name, an edit turning
// the defaults into the expected options, and the words that must be reported as unknown.
struct OptionCase {
    const char* label;
    std::vector<std::string> words;
    std::function<void(DemoOptions&)> expect; // applied to the defaults
    // Defaults to empty, so rows whose words are all known can leave it out.
    std::vector<std::string> unknown = {};
};

// The table is built once, on the first call, and every later call returns the same vector.
const std::vector<OptionCase>& optionCases()
{
    // Worked numbers for the 32-bit rows: "-5" in the unsigned width wraps to 4294967296 - 5 =
    // 4294967291; "4294967336" stops at 4294967295; "-4294967256" stops at the signed bottom
    // -2147483648, which the unsigned member holds as 4294967296 - 2147483648 = 2147483648. Frames
    // is signed, so "4294967298" stops at 2147483647, while any value below 1, including 0 or a
    // missing value, renders once.
    static const std::vector<OptionCase> cases = {
        {"nothing", {}, [](DemoOptions&) {}},
        {"width", {"--width", "640"}, [](DemoOptions& o) { o.width = 640; }},
        {"height", {"--height", "360"}, [](DemoOptions& o) { o.height = 360; }},
        {"out", {"--out", "some/dir"}, [](DemoOptions& o) { o.out = "some/dir"; }},
        {"terrain", {"--terrain", "512"}, [](DemoOptions& o) { o.terrain = 512; }},
        {"terrain not a power of two is the engine's to refuse", {"--terrain", "1000"},
         [](DemoOptions& o) { o.terrain = 1000; }},
        {"lod bias", {"--lod-bias", "-1.5"}, [](DemoOptions& o) { o.lodBias = -1.5f; }},
        {"lod bias text reads 0", {"--lod-bias", "abc"}, [](DemoOptions& o) { o.lodBias = 0.0f; }},
        // Converted to float as it stands, such a decimal is undefined.
        {"lod bias beyond the float range reads as infinite", {"--lod-bias", "1e39"},
         [](DemoOptions& o) { o.lodBias = std::numeric_limits<float>::infinity(); }},
        {"lod bias below the float range reads as minus infinity", {"--lod-bias", "-1e300"},
         [](DemoOptions& o) { o.lodBias = -std::numeric_limits<float>::infinity(); }},
        {"lod bias at the top of the float range", {"--lod-bias", "3.4e38"},
         [](DemoOptions& o) { o.lodBias = 3.4e38f; }},
        {"frames", {"--frames", "5"}, [](DemoOptions& o) { o.frames = 5; }},
        {"frames 2", {"--frames", "2"}, [](DemoOptions& o) { o.frames = 2; }},
        {"frames 0 renders once", {"--frames", "0"}, [](DemoOptions& o) { o.frames = 1; }},
        {"negative frames render once", {"--frames", "-3"}, [](DemoOptions& o) { o.frames = 1; }},
        {"frames as last word renders once", {"--frames", "4", "--frames"}, [](DemoOptions& o) { o.frames = 1; }},
        // Counts outside the 32-bit range are compared, not wrapped around.
        {"frames far below the 32-bit range render once", {"--frames", "-2147483649"},
         [](DemoOptions& o) { o.frames = 1; }},
        {"frames at the bottom of the 64-bit range render once", {"--frames", "-9223372036854775807"},
         [](DemoOptions& o) { o.frames = 1; }},
        {"frames past the 32-bit range stop at its top", {"--frames", "4294967298"},
         [](DemoOptions& o) { o.frames = 2147483647; }},
        {"frames just past the 32-bit range stop at its top", {"--frames", "2147483648"},
         [](DemoOptions& o) { o.frames = 2147483647; }},
        {"no lod", {"--no-lod"}, [](DemoOptions& o) { o.lod = false; }},
        {"no shadows", {"--no-shadows"}, [](DemoOptions& o) { o.shadows = false; }},
        {"geometric normals", {"--geometric-normals"}, [](DemoOptions& o) { o.geometricNormals = true; }},
        {"cubic normals", {"--cubic-normals"}, [](DemoOptions& o) { o.cubicNormals = true; }},
        {"start top", {"--start", "top"}, [](DemoOptions& o) { o.start = 0; }},
        {"start fixed", {"--start", "fixed"}, [](DemoOptions& o) { o.start = 2; }},
        {"start bottom is the default mode", {"--start", "fixed", "--start", "bottom"},
         [](DemoOptions& o) { o.start = 1; }},
        {"start as last word is the default mode", {"--start", "top", "--start"},
         [](DemoOptions& o) { o.start = 1; }},
        {"start offset", {"--start-offset", "3"}, [](DemoOptions& o) { o.startOffset = 3; }},
        {"seed oracle", {"--seed-oracle"}, [](DemoOptions& o) { o.seedOracle = true; }},
        {"shell log2", {"--shell-log2", "4"}, [](DemoOptions& o) { o.shellLog2 = 4; }},
        {"json", {"--json"}, [](DemoOptions& o) { o.json = true; }},
        {"edges none", {"--edges", "none"}, [](DemoOptions& o) { o.edges = false; }},
        {"edges off keeps the edges", {"--edges", "off"}, [](DemoOptions& o) { o.edges = true; }},
        {"edges as last word turns them back on", {"--edges", "none", "--edges"},
         [](DemoOptions& o) { o.edges = true; }},
        {"width as last word is 0", {"--width"}, [](DemoOptions& o) { o.width = 0; }},
        {"out as last word is empty", {"--out"}, [](DemoOptions& o) { o.out = ""; }},
        {"number with trailing text keeps its digits", {"--width", "12abc"}, [](DemoOptions& o) { o.width = 12; }},
        {"text reads 0", {"--height", "tall"}, [](DemoOptions& o) { o.height = 0; }},
        {"negative width wraps in the unsigned member", {"--width", "-5"},
         [](DemoOptions& o) { o.width = 4294967291u; }},
        // Past the 32-bit range a number stops at its nearest end, where it
        // wrapped round to a small value that every check accepts.
        {"width past the 32-bit range stops at its top", {"--width", "4294967336"},
         [](DemoOptions& o) { o.width = 4294967295u; }},
        {"height far past the 32-bit range stops at its top", {"--height", "99999999999999999999"},
         [](DemoOptions& o) { o.height = 4294967295u; }},
        {"width below the 32-bit range stops at its bottom", {"--width", "-4294967256"},
         [](DemoOptions& o) { o.width = 2147483648u; }},
        {"terrain past the 32-bit range stops at its top", {"--terrain", "4294967360"},
         [](DemoOptions& o) { o.terrain = 4294967295u; }},
        {"start offset past the 32-bit range stops at its top", {"--start-offset", "4294967296"},
         [](DemoOptions& o) { o.startOffset = 4294967295u; }},
        {"shell log2 past the 32-bit range stops at its top", {"--shell-log2", "4294967302"},
         [](DemoOptions& o) { o.shellLog2 = 4294967295u; }},
        {"the later word wins", {"--width", "100", "--width", "200"}, [](DemoOptions& o) { o.width = 200; }},
        {"a value that looks like an option is still the value", {"--out", "--json"},
         [](DemoOptions& o) { o.out = "--json"; }},
        {"several options together",
         {"--out", ".", "--width", "960", "--height", "540", "--json", "--no-shadows", "--shell-log2", "5"},
         [](DemoOptions& o) {
             // Only these six members differ from the defaults; the row checks that options given
             // together do not disturb one another.
             o.out = std::string(1, '.');
             o.width = 960;
             o.height = 540;
             o.json = true;
             o.shadows = false;
             o.shellLog2 = 5;
         }},
        {"unknown word does not consume the next", {"--bogus", "--width", "640"},
         [](DemoOptions& o) { o.width = 640; }, {"--bogus"}},
        {"stray value after an unknown word is unknown too", {"--size", "640", "--json"},
         [](DemoOptions& o) { o.json = true; }, {"--size", "640"}},
        {"names are compared exactly", {"--WIDTH", "-width", "--width=5", "--help"}, [](DemoOptions&) {},
         {"--WIDTH", "-width", "--width=5", "--help"}},
    };
    // A reference to the function-local static, valid for the rest of the program.
    return cases;
}

TEST(DemoOptions, ParsesEveryOptionAsTheTableSays)
{
    for (const OptionCase& c : optionCases()) {
        // Labels every failure below with the row it came from, since one test runs all rows.
        SCOPED_TRACE(c.label);
        DemoOptions expected;
        // The row's edit is applied to defaults, so each row names only the members it changes.
        c.expect(expected);
        const ParseRun run = parseAndListen(c.words);
        // The parse reads as the options it holds.
        const DemoOptions& options = run.parsed;
        EXPECT_TRUE(options == expected);
        // The unknown words are compared on their own, in the order they appeared.
        EXPECT_EQ(run.parsed.unknownWords, c.unknown);
        // Each unknown word is reported as it is met, and nothing else.
        std::string reported;
        // The expected messages are one line per unknown word, in table order.
        for (const std::string& word : c.unknown)
            reported += "unknown option: " + word + "\n";
        // An exact match, so any extra output from the parser fails the row.
        EXPECT_EQ(run.messages, reported);
    }
}

TEST(DemoOptions, DefaultsRenderTheStandardRun)
{
    // Only the program name, so every member keeps the value the parser starts from.
    const DemoOptions o = parseWords({});
    EXPECT_EQ(o.width, 1280u);
    EXPECT_EQ(o.height, 720u);
    EXPECT_EQ(o.terrain, 2048u);
    EXPECT_EQ(o.out, "output");
    EXPECT_EQ(o.frames, 1);
    EXPECT_EQ(o.start, 1);
    EXPECT_EQ(o.shellLog2, 6u);
    EXPECT_TRUE(o.lod && o.shadows && o.edges);
    EXPECT_FALSE(o.json || o.seedOracle || o.geometricNormals || o.cubicNormals);
}

TEST(DemoOptions, RefusesImageSizesItCannotRender)
{
    // mentions names the option the error must contain; an empty string means the options are
    // accepted.
    struct SizeCase {
        std::vector<std::string> words;
        const char* mentions; // empty: accepted
    };
    // Both sides are accepted from 1 to 16384 inclusive; the rows test those two ends, one step
    // past them, a negative value, text, and a missing value.
    const SizeCase cases[] = {
        {{}, ""},
        {{"--width", "1", "--height", "1"}, ""},
        {{"--width", "16384", "--height", "16384"}, ""},
        {{"--width", "0"}, "--width"},
        {{"--width"}, "--width"},
        {{"--width", "-1"}, "--width"},
        {{"--width", "16385"}, "--width"},
        {{"--height", "0"}, "--height"},
        {{"--height", "wide"}, "--height"},
        {{"--height", "-720"}, "--height"},
        {{"--height", "100000"}, "--height"},
    };
    for (const SizeCase& c : cases) {
        std::string words;
        // The words joined with spaces label the failure trace.
        for (const std::string& w : c.words)
            words += w + " ";
        SCOPED_TRACE(words);
        const std::string error = demoOptionsError(parseWords(c.words));
        // The first character is the terminator only for the empty string, the accepted case.
        if (*c.mentions == 0) {
            EXPECT_EQ(error, "");
        } else {
            // The error must name both the refused option and the upper limit 16384.
            EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
            EXPECT_NE(error.find("16384"), std::string::npos) << error;
        }
    }
}

// The terrain's field refuses these sizes; the options refuse them first,
// before generating a terrain that may not fit in memory.
TEST(DemoOptions, RefusesTerrainSizesItsFieldWouldRefuse)
{
    struct TerrainCase {
        std::vector<std::string> words;
        const char* error; // empty: accepted
    };
    // Accepted sizes are powers of two up to 32768. 65536 and 2147483648 are powers of two but too
    // large. 4294967296 stops at 4294967295, which is odd, so it draws the power-of-two message
    // rather than the size one. A missing value reads as 0, which is no power of two.
    const TerrainCase cases[] = {
        {{"--terrain", "1"}, ""},
        {{"--terrain", "64"}, ""},
        {{"--terrain", "32768"}, ""},
        {{"--terrain", "0"}, "field width must be a power of two"},
        {{"--terrain"}, "field width must be a power of two"},
        {{"--terrain", "3"}, "field width must be a power of two"},
        {{"--terrain", "1000"}, "field width must be a power of two"},
        {{"--terrain", "-2048"}, "field width must be a power of two"},
        {{"--terrain", "65536"}, "field too large"},
        {{"--terrain", "2147483648"}, "field too large"},
        {{"--terrain", "4294967296"}, "field width must be a power of two"}, // stops at 4294967295
        // The image size is checked first.
        {{"--terrain", "3", "--width", "0"}, "--width must be a whole number from 1 to 16384 (pixels)"},
    };
    for (const TerrainCase& c : cases) {
        std::string words;
        for (const std::string& w : c.words)
            words += w + " ";
        SCOPED_TRACE(words);
        // The whole message must match, not just a part of it.
        EXPECT_EQ(demoOptionsError(parseWords(c.words)), c.error);
    }
}

// A bias that is not a finite number is refused before any work: NaN
// made the march's footprint scale NaN, which it took for the finest level.
TEST(DemoOptions, RefusesALevelOfDetailBiasThatIsNotAFiniteNumber)
{
    struct BiasCase {
        const char* bias;
        bool accepted;
    };
    // 1e39 and -1e300 lie outside the float range and read as infinities, as the option table
    // shows, so they are refused like nan and inf; 200 and -3.4e38 are finite and accepted.
    const BiasCase cases[] = {
        {"0", true},     {"-1.5", true}, {"200", true},  {"-3.4e38", true}, {"", true},
        {"nan", false},  {"-nan", false}, {"inf", false}, {"-infinity", false}, {"1e39", false},
        {"-1e300", false},
    };
    for (const BiasCase& c : cases) {
        SCOPED_TRACE(c.bias);
        const std::string error = demoOptionsError(parseWords({"--lod-bias", c.bias}));
        // Accepted rows must give the empty string; refused rows must give exactly the
        // finite-number message.
        EXPECT_EQ(error, c.accepted ? "" : "--lod-bias must be a finite number");
    }
    // The image size is checked first.
    EXPECT_EQ(demoOptionsError(parseWords({"--lod-bias", "nan", "--width", "0"})),
              "--width must be a whole number from 1 to 16384 (pixels)");
}

} // namespace
} // namespace qlmr
