// scenecue's word embedding file: any file is either refused (nullptr) or
// answers membership and neighbour queries without reading outside itself.
#include "word_embedding.hpp"

#include "fuzz_input.hpp"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemoryFile file(data, size);
    const auto embedding = scenecue::openWordEmbedding(file.path());
    if (!embedding) return 0;
    const std::vector<std::string> words{"dog", "a", "", "cat"};
    for (const auto& word : words) (void)embedding->contains(word);
    for (const auto& neighbors : embedding->neighbors(words, 3)) {
        if (neighbors.size() > 3) std::abort();
    }
    return 0;
}
