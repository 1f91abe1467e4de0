// The work a one-point query must do, and nothing else: one bulk read of the
// whole tile into fresh memory and the byte-order pass, then one sample out.
// A baseline for the whole-process comparison in tools/run-benchmarks.
//
//   bench_read_and_swap <tile.hgt>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "Usage: bench_read_and_swap <tile.hgt>" << std::endl;
        return 1;
    }
    constexpr std::size_t samples = 3601 * 3601;
    std::unique_ptr<std::uint16_t[]> data(new std::uint16_t[samples]); // not zero-filled
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data.get()),
                 static_cast<std::streamsize>(samples * sizeof(std::uint16_t)))) {
        std::cerr << "bench_read_and_swap: cannot read " << argv[1] << std::endl;
        return 1;
    }
    for (std::size_t i = 0; i < samples; ++i) {
        data[i] = static_cast<std::uint16_t>((data[i] >> 8) | (data[i] << 8));
    }
    std::printf("%d\n", static_cast<int>(static_cast<std::int16_t>(data[samples / 2])));
    return 0;
}
