/*
 * Remembers between runs which cells have no tile in a dataset. The constructor loads the lines of
 * the index into a set, contains and set work on that set in memory, and save writes it back, so a
 * change not followed by save is lost. One text, such as "srtm1 N00W140", is both the lookup key
 * and the line on disk.
 */
#include "AbsentIndex.h"

#include "TileFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace varnquery::fetch {
namespace {

std::string entry(Dataset dataset, detail::Cell cell)
{
    return std::string(dataset_name(dataset)) + " " + detail::tile_basename(cell);
}

} // namespace

AbsentIndex::AbsentIndex(std::string directory) : directory_(std::move(directory))
{
    std::ifstream file(detail::join_path(directory_, file_name));
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.front() != '#') {
            entries_.insert(line);
        }
    }
}

bool AbsentIndex::contains(Dataset dataset, detail::Cell cell) const
{
    return entries_.count(entry(dataset, cell)) != 0;
}

void AbsentIndex::set(Dataset dataset, detail::Cell cell, bool absent)
{
    const std::string line = entry(dataset, cell);
    // insert and erase both tell whether the set really changed, so marking a cell present that
    // was never listed leaves nothing to save.
    const bool changed = absent ? entries_.insert(line).second : entries_.erase(line) != 0;
    changed_ = changed_ || changed;
}

bool AbsentIndex::save(std::string& error)
{
    if (!changed_) {
        return true;
    }
    const std::string path = detail::join_path(directory_, file_name);
    const std::string temporary = path + ".part";
    {
        // The block closes the stream before the rename, and a write that fails leaves the old
        // index in place.
        std::ofstream file(temporary, std::ios::trunc);
        file << "# Cells without a tile in their dataset; varnquery-fetch --refresh asks again.\n";
        for (const std::string& line : entries_) {
            file << line << '\n';
        }
        file.flush();
        if (!file) {
            error = "it could not be written";
            file.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    changed_ = false;
    return true;
}

} // namespace varnquery::fetch
