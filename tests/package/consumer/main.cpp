// Prints the elevation at a point through the installed libraries: the
// one-point reader, then the tile store.
#include <varnquery/ElevationReader.h>
#include <varnquery/TileStore.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::cerr << "usage: consumer <directory> <latitude> <longitude>" << std::endl;
        return 2;
    }
    const double latitude = std::atof(argv[2]);
    const double longitude = std::atof(argv[3]);
    varnquery::ElevationReader reader(argv[1]);
    std::cout << reader.get_elevation(latitude, longitude) << std::endl;
    varnquery::TileStore store(argv[1], varnquery::TileStore::Settings{});
    std::cout << store.get_elevation(latitude, longitude) << std::endl;
    return 0;
}
