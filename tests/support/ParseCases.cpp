/*
 * Checks one table row by parsing its hex input and, where an output is given, comparing the
 * re-serialised bytes.
 */
#include "ParseCases.h"

#include <google/protobuf/message_lite.h>

#include <memory>

#include "Hex.h"

void expectParseCase(const ParseCase& c) {
    const std::string input = fromHex(c.input);
    std::unique_ptr<google::protobuf::MessageLite> message(c.prototype->New());
    EXPECT_EQ(c.parses, message->ParseFromString(input));
    if (c.output == nullptr) return;
    std::unique_ptr<google::protobuf::MessageLite> partial(c.prototype->New());
    // A partial parse tolerates missing required fields, so a row may expect failure above and
    // still give an output.
    ASSERT_TRUE(partial->ParsePartialFromString(input));
    EXPECT_EQ(toHex(fromHex(c.output)), hexOf(*partial));
}
