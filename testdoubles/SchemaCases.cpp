/*
 * Turns messages into hex and case descriptions into test names.
 */
#include "SchemaCases.h"

#include <google/protobuf/message_lite.h>

#include <cctype>

#include "Hex.h"

std::string hexOf(const google::protobuf::MessageLite& message) {
    return toHex(message.SerializePartialAsString());
}

std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) {
        // isalnum needs a non-negative value, hence the cast; "a-b 1" becomes a_b_1.
        name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    }
    return name;
}
