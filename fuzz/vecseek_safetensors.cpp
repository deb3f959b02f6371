// vecseek's safetensors reader: any file is either refused with
// SafetensorsError or gives tensors whose byte ranges lie inside the file and
// can be read and widened.
#include "safetensors_file.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemoryFile file(data, size);
    try {
        vecseek::SafetensorsFile tensors(file.path());
        for (const auto& [name, info] : tensors.tensors()) {
            const auto bytes = tensors.bytes(name);
            if (bytes.size() != info.end - info.begin) std::abort();
            // Widening reads every element.
            if (info.elementCount() <= (1 << 16)) (void)tensors.floats(name, info.shape);
        }
    } catch (const vecseek::SafetensorsError&) {}
    return 0;
}
