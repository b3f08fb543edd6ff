#pragma once

#include <cstddef>
#include <string>

// Upper-case bytes separated by single spaces: "00 08 08 00"; empty input gives "".
std::string toHex(const void* data, size_t length);
std::string toHex(const std::string& bytes);

// Inverse of toHex; whitespace anywhere is ignored, either letter case is accepted.
// Throws std::invalid_argument on a non-hex character or an odd digit count.
std::string fromHex(const std::string& hex);
