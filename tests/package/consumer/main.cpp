// Prints the elevation at a point through the installed library.
#include <varnquery/ElevationReader.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::cerr << "usage: consumer <directory> <latitude> <longitude>" << std::endl;
        return 2;
    }
    varnquery::ElevationReader reader(argv[1]);
    std::cout << reader.get_elevation(std::atof(argv[2]), std::atof(argv[3])) << std::endl;
    return 0;
}
