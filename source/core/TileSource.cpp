/*
 * Finds the file that holds a cell's HGT tile, then loads it whole, probes it or opens it for
 * reads in place. Loading, probing and SampleFile walk tile_candidates in order and pass over
 * missing files. The first file that exists settles the result, even when it cannot be opened or
 * has a wrong size, so a later candidate never hides a broken earlier one. tile_signature goes
 * over the same list, so that a change can be seen in whichever file would be chosen.
 */
#include "TileSource.h"

#include "ArchiveTile.h"

#include <utility>

namespace varnquery::detail {

TileLoad load_tile_source(const std::string& directory, const std::string& basename,
                          TileSamples& samples, bool& archive)
{
    archive = false;
    for (const TileCandidate& candidate : tile_candidates(directory, basename)) {
        TileFile file(candidate.path);
        if (file.open_error() == FileError::missing) {
            continue;
        }
        // Set before the open error is looked at, so the caller learns that an archive was found
        // even when it fails to open.
        archive = candidate.container != Container::plain;
        if (file.open_error() != FileError::none) {
            return failed_load(problem_kind(file.open_error()), candidate.path);
        }
        switch (candidate.container) {
        case Container::plain:
            return load_hgt_tile(file, candidate.path, samples);
        case Container::gzip:
            return load_gzip_tile(file, candidate.path, samples);
        case Container::zip:
            return load_zip_tile(file, candidate.path, basename, samples);
        }
    }
    return failed_load(TileProblem::Kind::missing, tile_file_path(directory, basename));
}

TileLoad probe_tile_source(const std::string& directory, const std::string& basename)
{
    TileLoad fine;
    fine.loaded = true;
    for (const TileCandidate& candidate : tile_candidates(directory, basename)) {
        TileFile file(candidate.path);
        if (file.open_error() == FileError::missing) {
            continue;
        }
        if (file.open_error() != FileError::none) {
            return failed_load(problem_kind(file.open_error()), candidate.path);
        }
        // Only a plain file's size gives its grid. A negative size is reported as unreadable, any
        // other unfit one as wrong_size with the size found.
        const std::int64_t size = file.size();
        if (candidate.container == Container::plain && !grid_of_hgt_size(size, fine.grid)) {
            return size < 0 ? failed_load(TileProblem::Kind::unreadable, candidate.path)
                            : failed_load(TileProblem::Kind::wrong_size, candidate.path, size);
        }
        return fine; // an archive's grid shows only once it is inflated
    }
    return failed_load(TileProblem::Kind::missing, tile_file_path(directory, basename));
}

bool archive_tile_grid(const std::string& path, Container container, const std::string& basename,
                       Grid& grid)
{
    TileFile file(path);
    if (file.open_error() != FileError::none) {
        return false;
    }
    switch (container) {
    case Container::plain:
        break;
    case Container::gzip:
        return gzip_tile_grid(file, grid);
    case Container::zip:
        return zip_tile_grid(file, basename, grid);
    }
    return false;
}

// Ends in one of three states: open, archive, or failed with failure_ set. file_ is set last,
// after the size check, so is_open() implies that the grid and path are known.
SampleFile::SampleFile(const std::string& directory, const std::string& basename)
{
    for (const TileCandidate& candidate : tile_candidates(directory, basename)) {
        auto file = std::make_unique<TileFile>(candidate.path);
        if (file->open_error() == FileError::missing) {
            continue;
        }
        // Tested before the open error: an archive that cannot be opened still counts as an
        // archive, and load_tile_source reports the problem.
        if (candidate.container != Container::plain) {
            archive_ = true;
            return;
        }
        if (file->open_error() != FileError::none) {
            failure_ = failed_load(problem_kind(file->open_error()), candidate.path);
            return;
        }
        const std::int64_t size = file->size();
        if (!grid_of_hgt_size(size, grid_)) {
            failure_ = size < 0 ? failed_load(TileProblem::Kind::unreadable, candidate.path)
                                : failed_load(TileProblem::Kind::wrong_size, candidate.path, size);
            return;
        }
        path_ = candidate.path;
        file_ = std::move(file);
        return;
    }
    failure_ = failed_load(TileProblem::Kind::missing, tile_file_path(directory, basename));
}

// Needs is_open(), as file_ is used unchecked. Samples take two bytes each, so index 3601 starts
// at byte 7202. Failed reads are counted too.
bool SampleFile::read(std::int32_t row, std::int32_t col, int count, std::int16_t* samples) const
{
    ++reads_;
    const auto offset = static_cast<std::int64_t>(grid_.index(row, col) * 2);
    read_error_ = file_->read_at(offset, reinterpret_cast<char*>(samples),
                                 static_cast<std::size_t>(count) * 2);
    if (read_error_ != FileError::none) {
        return false;
    }
    to_host_order(samples, static_cast<std::size_t>(count));
    return true;
}

TileProblem SampleFile::read_problem() const
{
    return failed_load(problem_kind(read_error_), path_).problem;
}

// Slot i belongs to candidate i, and the files after the first one found are signed as well.
TileSignature tile_signature(const std::string& directory, const std::string& basename)
{
    TileSignature signature;
    const auto candidates = tile_candidates(directory, basename);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        signature[i] = file_signature(candidates[i].path);
    }
    return signature;
}

} // namespace varnquery::detail
