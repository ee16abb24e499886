/*
 * Splits fuzzer bytes into command-line words and stops the run when a check fails.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace vornfuzz {

// Every NUL ends a word, so empty words are kept: "a", NUL, NUL, "b" gives the program name, "a",
// an empty word and "b".
std::vector<std::string> command_line_words(const char* program, const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{program};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    return words;
}

// abort ends the run as a crash would, so the fuzzer records the failed check.
void fail(const char* what) {
    std::fprintf(stderr, "wrong value: %s\n", what);
    std::abort();
}

}  // namespace vornfuzz
