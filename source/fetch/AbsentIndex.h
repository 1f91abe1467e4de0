#pragma once

// The cells a dataset has no tile for (a 404, or an S3-style 403), kept in
// DIR/.varnquery-fetch-absent so that the next run does not ask again. One
// "DATASET NAME" line a cell, e.g. "srtm1 N00W140"; readers never look at
// the file. It is replaced whole, through a temporary name, never edited
// in place.

#include "Dataset.h"

#include <set>
#include <string>

namespace varnquery::fetch {

class AbsentIndex {
public:
    static constexpr const char* file_name = ".varnquery-fetch-absent";

    // Reads DIR's index; a missing file is an empty index.
    explicit AbsentIndex(std::string directory);

    [[nodiscard]] bool contains(Dataset dataset, detail::Cell cell) const;
    void set(Dataset dataset, detail::Cell cell, bool absent);

    // Writes the index back if it changed; false, with the reason in
    // `error`, when it cannot be written.
    [[nodiscard]] bool save(std::string& error);

private:
    std::string directory_;
    std::set<std::string> entries_;
    bool changed_ = false;
};

} // namespace varnquery::fetch
