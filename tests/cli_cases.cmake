# The command line, end to end: each case is the arguments, the exit status
# and the exact standard output and standard error (CRLF counts as LF).
#
#   {tiles}  the fixture directory written by make_test_tiles
#   {tiles_windows}  the same directory as Wine's drive Z: names it, with backslashes
#   {empty}  an empty argument
#   {scratch}  a fresh directory for the case (option SCRATCH)
#
# Each case runs in the fixture directory's parent.
#
# Fixture values: N45E007 holds (row * 3601 + col) % 30011 at (row, col),
# with a void at row 1800 col 1800, -32767 at row 0 col 0 and -999 at
# row 3600 col 3600; N00E000 holds (row * 3601 + col + 1009) % 30011 and
# S01W001 (row * 3601 + col + 2018) % 30011; N10E010 is one byte short;
# N20E020.hgt is a directory.
# sub/ and Höhe-高さ/ hold N45E007 again; Höhe-高さ/ also a short N10E010.

# The options a case may take, for cmake_parse_arguments wherever cases are read.
set(cli_case_flags POSIX_ONLY WINDOWS_ONLY UNSANITIZED_ONLY CLOSE_STDOUT FAULT_SHIM SCRATCH MERGED
    NO_MEMCHECK)
set(cli_case_values EXIT OUT ERR STDOUT_FILE ADDRESS_SPACE_KB INPUT STDIN_FILE)
set(cli_case_lists ARGS ENV)

set(usage "Usage: varnquery <path_to_hgt_directory> <latitude> <longitude>
Example: varnquery ../varnholt_dem_cache/hgt_tiles 45.07 7.68
")
set(invalid_format "Error: Invalid latitude or longitude format.\n")
set(out_of_range "Error: Latitude or longitude value is out of range.\n")
set(not_available "Result: Elevation data not available for this location.\n")

# Argument count
cli_case(NoArguments EXIT 1 ERR "${usage}")
cli_case(TwoArguments ARGS {tiles} 45.07 EXIT 1 ERR "${usage}")
cli_case(FourArguments ARGS {tiles} 45.07 7.68 extra EXIT 1 ERR "${usage}")

# Number parsing
cli_case(LatitudeNotANumber ARGS {tiles} abc 7.68 EXIT 1 ERR "${invalid_format}${usage}")
cli_case(EmptyLatitude ARGS {tiles} {empty} 7.68 EXIT 1 ERR "${invalid_format}${usage}")
cli_case(LongitudeNotANumber ARGS {tiles} 45.07 x7 EXIT 1 ERR "${invalid_format}${usage}")
cli_case(LatitudeCheckedBeforeLongitude ARGS {tiles} abc 1e999 EXIT 1 ERR "${invalid_format}${usage}")
cli_case(LatitudeOverflows ARGS {tiles} 1e999 7.68 EXIT 1 ERR "${out_of_range}${usage}")
cli_case(LongitudeOverflows ARGS {tiles} 45.07 -1e400 EXIT 1 ERR "${out_of_range}${usage}")
cli_case(LongitudeUnderflows ARGS {tiles} 45.07 1e-400 EXIT 1 ERR "${out_of_range}${usage}")
cli_case(TrailingTextIgnored ARGS {tiles} 45.07abc 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(DecimalCommaEndsNumber ARGS {tiles} 45,07 7.68 EXIT 0
    OUT "Querying for Latitude=45, Longitude=7.68\nResult: Elevation is 1296 meters.\n")
cli_case(LeadingSpaceAndHexAccepted ARGS {tiles} " 45.5" 0x7.ae147ae147ae1p0 EXIT 0
    OUT "Querying for Latitude=45.5, Longitude=7.68\nResult: Elevation is 1872 meters.\n")

# Results and the number format
cli_case(ElevationFound ARGS {tiles} 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(EchoesParsedValuesInShortestForm ARGS {tiles} 45.070 7.123456789 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.12346\nResult: Elevation is 22181 meters.\n")
cli_case(NegativeElevation ARGS {tiles} 45.99999 7 EXIT 0
    OUT "Querying for Latitude=46, Longitude=7\nResult: Elevation is -32767 meters.\n")
cli_case(VoidSample ARGS {tiles} 45.5 7.5 EXIT 0
    OUT "Querying for Latitude=45.5, Longitude=7.5\n${not_available}")
cli_case(StoredMinus999IsNoData ARGS {tiles} 45 7.99999 EXIT 0
    OUT "Querying for Latitude=45, Longitude=7.99999\n${not_available}")
cli_case(TrailingSeparatorInDirectory ARGS {tiles}/ 45.25 7.75 EXIT 0
    OUT "Querying for Latitude=45.25, Longitude=7.75\nResult: Elevation is 1836 meters.\n")

# The product of each case is exactly k + 0.5 in 64-bit arithmetic, so the
# nearest sample is k + 1 (south, east); x87 arithmetic would take k.
# 0.00625: (1 - 0.00625) * 3600 = 3577.5 -> row 3578, col 1800 in N00E000:
# (3578 * 3601 + 1800 + 1009) % 30011 = 12468; and so on.
cli_case(HalfwayRowNorth ARGS {tiles} 0.00625 0.5 EXIT 0
    OUT "Querying for Latitude=0.00625, Longitude=0.5\nResult: Elevation is 12468 meters.\n")
cli_case(HalfwayColumnEast ARGS {tiles} 0.5 0.00375 EXIT 0
    OUT "Querying for Latitude=0.5, Longitude=0.00375\nResult: Elevation is 447 meters.\n")
cli_case(HalfwayRowAndColumn ARGS {tiles} 0.15125 0.15125 EXIT 0
    OUT "Querying for Latitude=0.15125, Longitude=0.15125\nResult: Elevation is 22184 meters.\n")
cli_case(HalfwayRowSouth ARGS {tiles} -0.99625 -0.5 EXIT 0
    OUT "Querying for Latitude=-0.99625, Longitude=-0.5\nResult: Elevation is 15875 meters.\n")
cli_case(HalfwayColumnWest ARGS {tiles} -0.5 -0.84875 EXIT 0
    OUT "Querying for Latitude=-0.5, Longitude=-0.84875\nResult: Elevation is 1987 meters.\n")
cli_case(LastSampleOfTile ARGS {tiles} 0 0.99999 EXIT 0
    OUT "Querying for Latitude=0, Longitude=0.99999\nResult: Elevation is 3457 meters.\n")

# Directory names
cli_case(RelativeDirectory ARGS cli-tiles/sub 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(NonAsciiDirectory ARGS {tiles}/Höhe-高さ 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(NonAsciiDirectoryInWarning ARGS {tiles}/Höhe-高さ 10.5 10.5 EXIT 0
    OUT "Querying for Latitude=10.5, Longitude=10.5\n${not_available}"
    ERR "Warning: Invalid file size for {tiles}/Höhe-高さ/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")
# varnquery reads 1 arc-second tiles only: a 3 arc-second one is of the wrong size.
cli_case(ThreeArcSecondTileIsRefused ARGS {tiles}/srtm3 45.75 7.25 EXIT 0
    OUT "Querying for Latitude=45.75, Longitude=7.25\n${not_available}"
    ERR "Warning: Invalid file size for {tiles}/srtm3/N45E007.hgt. Expected 25934402 bytes, but got 2884802 bytes.
Warning: Tile file for N45E007.hgt not found or is invalid.\n")
cli_case(WindowsDriveLetterAndBackslashes WINDOWS_ONLY ARGS {tiles_windows} 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(WindowsRelativeWithBackslash WINDOWS_ONLY ARGS cli-tiles\\sub 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(WindowsLongPathPrefix WINDOWS_ONLY ARGS "\\\\?\\{tiles_windows}" 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\nResult: Elevation is 24185 meters.\n")
cli_case(WindowsLongPathPrefixInWarning WINDOWS_ONLY ARGS "\\\\?\\{tiles_windows}" 10.5 10.5 EXIT 0
    OUT "Querying for Latitude=10.5, Longitude=10.5\n${not_available}"
    ERR "Warning: Invalid file size for \\\\?\\{tiles_windows}\\N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")
# varnquery reads only the plain tile file: a compressed one is not there for it.
cli_case(CompressedTileIsNoTileForVarnquery ARGS {tiles} 1.5 1.5 EXIT 0
    OUT "Querying for Latitude=1.5, Longitude=1.5\n${not_available}"
    ERR "Warning: Tile file for N01E001.hgt not found or is invalid.\n")

cli_case(WindowsPathInWarning WINDOWS_ONLY ARGS {tiles_windows} 10.5 10.5 EXIT 0
    OUT "Querying for Latitude=10.5, Longitude=10.5\n${not_available}"
    ERR "Warning: Invalid file size for {tiles_windows}/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")

# Out of range: no tile is looked for
cli_case(LatitudeAboveRange ARGS {tiles} 91 7.68 EXIT 0
    OUT "Querying for Latitude=91, Longitude=7.68\n${not_available}")
cli_case(LongitudeAtRangeEnd ARGS {tiles} 45.07 180 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=180\n${not_available}")
cli_case(FarBelowRange ARGS {tiles} -999 7.68 EXIT 0
    OUT "Querying for Latitude=-999, Longitude=7.68\n${not_available}")
cli_case(Infinity ARGS {tiles} -inf INFINITY EXIT 0
    OUT "Querying for Latitude=-inf, Longitude=inf\n${not_available}")
cli_case(NaNLatitude ARGS {tiles} nan 7.68 EXIT 0
    OUT "Querying for Latitude=nan, Longitude=7.68\n${not_available}")
cli_case(NaNLongitude ARGS {tiles} 45.07 -NAN EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=nan\n${not_available}")

# Unusable tiles
cli_case(MissingDirectory ARGS {tiles}/no-such-dir 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\n${not_available}"
    ERR "Warning: Tile file for N45E007.hgt not found or is invalid.\n")
cli_case(MissingTile ARGS {tiles} -33.9 18.4 EXIT 0
    OUT "Querying for Latitude=-33.9, Longitude=18.4\n${not_available}"
    ERR "Warning: Tile file for S34E018.hgt not found or is invalid.\n")
cli_case(WrongSize ARGS {tiles} 10.5 10.5 EXIT 0
    OUT "Querying for Latitude=10.5, Longitude=10.5\n${not_available}"
    ERR "Warning: Invalid file size for {tiles}/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")
# Warnings come before the query line, on one stream too.
cli_case(WarningsPrecedeQueryLine MERGED ARGS {tiles} 10.5 10.5 EXIT 0
    OUT "Warning: Invalid file size for {tiles}/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.
Querying for Latitude=10.5, Longitude=10.5\n${not_available}")
cli_case(DirectoryAtTilePath ARGS {tiles} 20.5 20.5 EXIT 0
    OUT "Querying for Latitude=20.5, Longitude=20.5\n${not_available}"
    ERR "Warning: Tile file for N20E020.hgt not found or is invalid.\n")

# Failures while a tile is read or allocated
cli_case(ReadEndsEarly POSIX_ONLY FAULT_SHIM ENV VARNQUERY_READ_FAULT=short:1000
    ARGS {tiles} 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\n${not_available}"
    ERR "Error: Failed to read all data from {tiles}/N45E007.hgt
Warning: Tile file for N45E007.hgt not found or is invalid.\n")
cli_case(ReadError POSIX_ONLY FAULT_SHIM ENV VARNQUERY_READ_FAULT=eio
    ARGS {tiles} 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\n${not_available}"
    ERR "Error: Failed to read all data from {tiles}/N45E007.hgt
Warning: Tile file for N45E007.hgt not found or is invalid.\n")
# The tile's name turns into a FIFO between any check by name and the open:
# the open must not block, and what was opened is no tile.
cli_case(TileSwappedForFifo POSIX_ONLY FAULT_SHIM SCRATCH ENV VARNQUERY_OPEN_FAULT=fifo
    ARGS {scratch} 45.07 7.68 EXIT 0
    OUT "Querying for Latitude=45.07, Longitude=7.68\n${not_available}"
    ERR "Warning: Tile file for N45E007.hgt not found or is invalid.\n")
# 16 MiB of address space starts the tool but holds no 25.9 MB tile.
cli_case(OutOfMemory POSIX_ONLY UNSANITIZED_ONLY ADDRESS_SPACE_KB 16384
    ARGS {tiles} 45.07 7.68 EXIT 1
    ERR "An unexpected error occurred: std::bad_alloc\n")

# A result that cannot be written is a failure
cli_case(StandardOutputFull POSIX_ONLY STDOUT_FILE /dev/full ARGS {tiles} 45.07 7.68 EXIT 1
    ERR "Error: Failed to write to standard output.\n")
cli_case(StandardOutputClosed POSIX_ONLY CLOSE_STDOUT ARGS {tiles} 45.07 7.68 EXIT 1
    ERR "Error: Failed to write to standard output.\n")
