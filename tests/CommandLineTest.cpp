/*
 * Checks the splitting of a command line into arguments through a table of lines, expected results
 * and expected words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

TEST(CommandLineTest, SplitsLikeAShellWouldQuoteButRunsNothing) {
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> argv;
    };
    // Touching pieces join into one word, so it'''s' gives its, and an empty pair of quotes still
    // makes a word. A backslash escapes inside double quotes but is plain text inside single
    // quotes.
    const Case cases[] = {
        {"amixer cset name='Mic Boost' 3", true, {"amixer", "cset", "name=Mic Boost", "3"}},
        {"  a \t b  ", true, {"a", "b"}},
        {"a \"b c\" 'd e'", true, {"a", "b c", "d e"}},
        {"\"x\\\"y\\\\z\" 'q\\\"'", true, {"x\"y\\z", "q\\\""}},
        {"a\\ b c\\'d", true, {"a b", "c'd"}},
        {"it'''s' \"\"", true, {"its", ""}},
        // Shell syntax is plain text.
        {"echo $(id);rm -rf / | cat > x `y` *",
         true,
         {"echo", "$(id);rm", "-rf", "/", "|", "cat", ">", "x", "`y`", "*"}},
        {"", true, {}},
        {"   ", true, {}},
        // Refused whole.
        {"a 'b", false, {}},
        {"a \"b\\\"", false, {}},
        {"a b\\", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts non-empty to show that old content is cleared, also when the line is refused.
        std::vector<std::string> argv{"left over"};
        EXPECT_EQ(c.ok, libmiravo::splitCommandLine(c.line, &argv));
        EXPECT_EQ(c.argv, argv);
    }
}

}  // namespace
