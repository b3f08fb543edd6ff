/*
 * Cuts one string into words in a single left-to-right pass that tracks the open quote and whether
 * a word has begun.
 */
#include "CommandLine.h"

namespace libmiravo {

bool splitCommandLine(const std::string& line, std::vector<std::string>* argv) {
    argv->clear();
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument counts: a '' b gives three
    // words, the middle one empty.
    bool inWord = false;
    char quote = 0;  // The open quote character, 0 outside quotes.
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size() &&
                       (line[i + 1] == '"' || line[i + 1] == '\\')) {
                // Steps over the backslash and takes the character after it.
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) argv->push_back(word);
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '\'' || c == '"') {
                // A quote does not end the word: ab"c d"e gives the single word "abc de".
                quote = c;
            } else if (c == '\\') {
                if (i + 1 == line.size()) {
                    // Words may already have been collected; a failed split must not look like a
                    // shorter command.
                    argv->clear();
                    return false;
                }
                word += line[++i];
            } else {
                word += c;
            }
        }
    }
    if (quote != 0) {
        argv->clear();
        return false;
    }
    if (inWord) argv->push_back(word);
    return true;
}

}  // namespace libmiravo
