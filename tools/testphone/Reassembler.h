#pragma once

#include <cstdint>
#include <string>

namespace testphone {

// Joins the plaintext fragments of one channel. Pure. Checks the order of fragment kinds
// and that the fragments add up to the announced total exactly (never more at any point).
class Reassembler {
public:
    enum class Result { Incomplete, Message, Error };

    // `kind` is the frame's fragment kind, `totalLength` its announced total (FRAG_FIRST).
    Result add(uint8_t kind, uint32_t totalLength, const std::string& plaintext,
               std::string* message, std::string* error);
    bool inProgress() const { return mActive; }

private:
    bool mActive = false;  // A FRAG_FIRST was taken and its message is not complete.
    uint32_t mTotal = 0;   // Announced total of the message being joined.
    std::string mJoined;   // Fragments so far.
};

}  // namespace testphone
