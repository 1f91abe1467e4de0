// Writes one synthetic tile for the demo: made-up terrain in the shape of a
// plain at about 240 m rising to a range of mountains in the north-west, as
// around Turin (N45E007), but not real data.
//
//   make_demo_tile <directory>   writes <directory>/N45E007.hgt

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "Usage: make_demo_tile <directory>" << std::endl;
        return 1;
    }
    constexpr int side = 3601;
    std::vector<char> bytes(static_cast<std::size_t>(side) * side * 2);
    for (int row = 0; row < side; ++row) {
        for (int col = 0; col < side; ++col) {
            const double north = 1.0 - row / 3600.0; // 0 at the south edge, 1 at the north
            const double east = col / 3600.0;
            const double ridge =
                std::exp(-((north - 0.85) * (north - 0.85) + (east - 0.1) * (east - 0.1)) / 0.08);
            const double hills = 25.0 * std::sin(east * 40.0) * std::cos(north * 31.0);
            const double metres = 240.0 + 2800.0 * ridge + hills * (0.3 + ridge);
            const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(metres));
            const std::size_t at = 2 * static_cast<std::size_t>(row * side + col);
            bytes[at] = static_cast<char>(sample >> 8); // big-endian, as HGT files store it
            bytes[at + 1] = static_cast<char>(sample & 0xFF);
        }
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "N45E007.hgt", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::cerr << "make_demo_tile: cannot write " << (dir / "N45E007.hgt") << std::endl;
        return 1;
    }
    return 0;
}
