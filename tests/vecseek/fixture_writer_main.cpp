// Writes the default tiny model (F32) and the golden picture buffer into a
// folder, for the PyTorch reference script that produced golden/golden.json.
#include "tiny_model.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vecseek_fixture_writer <dir>\n", stderr);
        return 2;
    }
    vecseek_test::writeTinyModel(argv[1]);
    const auto px = vecseek_test::goldenPicture();
    std::ofstream(std::string(argv[1]) + "/picture.rgb", std::ios::binary)
        .write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    return 0;
}
