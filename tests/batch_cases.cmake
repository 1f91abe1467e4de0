# varnquery-batch, end to end: each case is the arguments, standard input,
# the exit status and the exact standard output and standard error, run by
# the same driver and on the same fixture as the varnquery table
# (cli_cases.cmake, which describes the fixture's values).

set(cli_case_flags POSIX_ONLY WINDOWS_ONLY UNSANITIZED_ONLY CLOSE_STDOUT FAULT_SHIM SCRATCH MERGED
    NO_MEMCHECK)
set(cli_case_values EXIT OUT ERR STDOUT_FILE ADDRESS_SPACE_KB INPUT STDIN_FILE)
set(cli_case_lists ARGS ENV)

set(usage "Usage: varnquery-batch [options] <path_to_hgt_directory>
Reads a latitude and a longitude per line from standard input and writes
each line to standard output with the elevation in metres appended (an
empty field where there is none).
Options:
  --interpolation NAME  nearest (the default), bilinear or cubic
  --heights NAME        geoid (the default: the tiles' own heights, above EGM96)
                        or ellipsoid (above the WGS 84 ellipsoid)
  --geoid FILE          the .gtx geoid grid for ellipsoidal heights
                        (default /usr/share/proj/egm96_15.gtx)
  --memory MIB          memory for cached tiles, in MiB (default 1024)
  --statistics          write the tile store's counts to standard error at the end
  --threads N           threads that answer lines (default: one per usable CPU)
  --help                show this text and exit
  --version             show the version and exit
")
string(ASCII 239 187 191 bom) # a UTF-8 byte order mark
set(size_warning "Warning: Invalid file size for {tiles}/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")

# Separators and fields
cli_case(CommaWithExtraColumns ARGS {tiles} INPUT "45.07,7.68,Turin\n45.25,7.75,,x\n" EXIT 0
    OUT "45.07,7.68,Turin,24185\n45.25,7.75,,x,1836\n")
cli_case(Tabs ARGS {tiles} INPUT "45.07\t7.68\n45.25\t 7.75 \tnote\n" EXIT 0
    OUT "45.07\t7.68\t24185\n45.25\t 7.75 \tnote\t1836\n")
cli_case(Spaces ARGS {tiles} INPUT "45.07 7.68\n   45.25    7.75  a b\n" EXIT 0
    OUT "45.07 7.68 24185\n   45.25    7.75  a b 1836\n")
cli_case(SpacesAroundCommaFields ARGS {tiles} INPUT " 45.07 , 7.68 \n" EXIT 0
    OUT " 45.07 , 7.68 ,24185\n")
cli_case(CommaWinsOverTab ARGS {tiles} INPUT "45.07,7.68,a\tb\n" EXIT 0
    OUT "45.07,7.68,a\tb,24185\n")
cli_case(TabsAroundCommaFields ARGS {tiles} INPUT "\t45.07\t,\t7.68\t\n \t45.25 \t, 7.75\t,x\n" EXIT 0
    OUT "\t45.07\t,\t7.68\t,24185\n \t45.25 \t, 7.75\t,x,1836\n")
# Lines the one-pass comma reading does not take (exponents, long digits,
# tabs and spaces between the fields) get the separator the rules give: a
# comma anywhere makes a comma line, even one whose fields then fail.
cli_case(SeparatorBeyondTheCommaFastPath ARGS {tiles}
    INPUT "4507e-2,768e-2\n45.070000000000000001,7.68\n45.07\t7.68,\n45.07 \t 7.68\n" EXIT 1
    OUT "4507e-2,768e-2,24185\n45.070000000000000001,7.68,24185\n45.07\t7.68,,\n45.07 \t 7.68\t24185\n"
    ERR "Error: Line 3 does not start with a latitude and a longitude.\n")
# A line with both a comma and a tab is a comma line, whichever comes first
# and whether or not its comma fields make a point.
cli_case(CommaAndTabMakeACommaLine ARGS {tiles}
    INPUT "4507e-2,768e-2,a\tb\n45.07\t7.68\ta,b\n 45.070000000000000001\t,\t7.68\n45.07\t7.68\n"
    EXIT 1
    OUT "4507e-2,768e-2,a\tb,24185\n45.07\t7.68\ta,b,\n 45.070000000000000001\t,\t7.68,24185\n45.07\t7.68\t24185\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.\n")
cli_case(CrlfLineEnds ARGS {tiles} INPUT "lat,lon\r\n45.07,7.68\r\n# note\r\n\r\n" EXIT 0
    OUT "lat,lon,elevation\n45.07,7.68,24185\n# note\n\n")
cli_case(LastLineWithoutLineEnd ARGS {tiles} INPUT "45.07,7.68\n45.25,7.75" EXIT 0
    OUT "45.07,7.68,24185\n45.25,7.75,1836\n")
cli_case(EmptyInput ARGS {tiles} INPUT "" EXIT 0 OUT "")
# Decimal forms only, the whole field: the same under every locale.
cli_case(NumberForms ARGS {tiles} INPUT "45.07,7.68\n+45.07,7.68\n4.507e1,768E-2\n.5,.5\n" EXIT 0
    OUT "45.07,7.68,24185\n+45.07,7.68,24185\n4.507e1,768E-2,24185\n.5,.5,2233\n")

# Semicolon lines, as spreadsheets in many locales write CSV: split at
# semicolons when they are no comma line, decimal commas allowed.
cli_case(SemicolonsWithDecimalCommas ARGS {tiles}
    INPUT "lat;lon;name\n45,07;7,68;Turin\n45.25;7.75\n 45,25 ; 7,75 ;x\n" EXIT 0
    OUT "lat;lon;name;elevation\n45,07;7,68;Turin;24185\n45.25;7.75;1836\n 45,25 ; 7,75 ;x;1836\n")
# A line that reads as a comma line today reads the same: (45, 7) here, row 3600 column 0.
cli_case(CommaLineWinsOverSemicolons ARGS {tiles} INPUT "45.07,7.68,a;b\n45,07,7;5\n" EXIT 0
    OUT "45.07,7.68,a;b,24185\n45,07,7;5,28859\n")
cli_case(SemicolonFieldsMustBeNumbers ARGS {tiles} INPUT "45.07;7.68\n45,0x;7\n4,5.0;7\nx;y\n" EXIT 1
    OUT "45.07;7.68;24185\n45,0x;7,\n4,5.0;7,\nx;y;\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.
Error: Line 3 does not start with a latitude and a longitude.
Error: Line 4 does not start with a latitude and a longitude.\n")

# Line ends: LF, CRLF or a CR alone, mixed; output lines end in LF.
cli_case(CarriageReturnAloneEndsALine ARGS {tiles} INPUT "lat,lon\r45.07,7.68\r45.25,7.75\r" EXIT 0
    OUT "lat,lon,elevation\n45.07,7.68,24185\n45.25,7.75,1836\n")
cli_case(MixedLineEnds ARGS {tiles} INPUT "45.07,7.68\r\n45.25,7.75\r\r\n45.07,7.68\n\r45.25,7.75" EXIT 0
    OUT "45.07,7.68,24185\n45.25,7.75,1836\n\n45.07,7.68,24185\n\n45.25,7.75,1836\n")
cli_case(LastLineEndsWithCarriageReturn ARGS {tiles} INPUT "45.07,7.68\n45.25,7.75\r" EXIT 0
    OUT "45.07,7.68,24185\n45.25,7.75,1836\n")

# A UTF-8 byte order mark (Excel's "CSV UTF-8") is not part of the first
# field; the output keeps the input's bytes.
cli_case(ByteOrderMarkBeforeAPoint ARGS {tiles} INPUT "${bom}45.07,7.68\n45.25,7.75\n" EXIT 0
    OUT "${bom}45.07,7.68,24185\n45.25,7.75,1836\n")
cli_case(ByteOrderMarkBeforeAHeader ARGS {tiles} INPUT "${bom}lat;lon\n45,07;7,68\n" EXIT 0
    OUT "${bom}lat;lon;elevation\n45,07;7,68;24185\n")
cli_case(ByteOrderMarkOnlyAtTheStart ARGS {tiles} INPUT "45.07,7.68\n${bom}45.25,7.75\n" EXIT 1
    OUT "45.07,7.68,24185\n${bom}45.25,7.75,\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.\n")

# Interpolation, worked out by hand on N45E007, where (row, col) holds
# (row * 3601 + col) % 30011: row 900.25 of column 900 (45.749930555555556,
# 7.25) lies between 612 and 4213: bilinear 0.75 * 612 + 0.25 * 4213 =
# 1512.25. Cubic there weighs rows 899 to 902 (27022, 612, 4213, 7814: the
# pattern wraps at 30011) by Keys' -0.0703125, 0.8671875, 0.2265625 and
# -0.0234375: -597.8984375, printed with two decimals at most. A point on a
# sample is that sample; a semicolon line writes a decimal comma.
cli_case(Bilinear ARGS --interpolation bilinear {tiles}
    INPUT "45.749930555555556,7.25\n45.75,7.25\n45.749930555555556;7,25\n45.5,7.5\n" EXIT 0
    OUT "45.749930555555556,7.25,1512.25\n45.75,7.25,612\n45.749930555555556;7,25;1512,25\n45.5,7.5,\n")
cli_case(Cubic ARGS --interpolation=cubic {tiles} INPUT "45.749930555555556 7.25\n45.75 7.25\n" EXIT 0
    OUT "45.749930555555556 7.25 -597.9\n45.75 7.25 612\n")
cli_case(NearestIsTheDefault ARGS --interpolation nearest {tiles} INPUT "45.749930555555556,7.25\n" EXIT 0
    OUT "45.749930555555556,7.25,612\n")
cli_case(UnknownInterpolation ARGS --interpolation linear {tiles} EXIT 1
    ERR "Error: --interpolation needs nearest, bilinear or cubic, not 'linear'.\n${usage}")

# Heights above the ellipsoid: N of the grid (here 20 + lat/4 - lon/8 over
# 40..50 N, 0..10 E) added, with two decimals; no data stays no data, and a
# point the grid does not cover has none. On the workers and on one thread.
set(ellipsoid_input "45.25,7.75\n45.5,7.5\n0.5,0.5\n45.749930555555556,7.25\n")
set(ellipsoid_output "45.25,7.75,1866.34\n45.5,7.5,\n0.5,0.5,\n45.749930555555556,7.25,")
cli_case(EllipsoidalHeights
    ARGS --heights ellipsoid --geoid {tiles}-grids/plane.gtx --threads 3 {tiles}
    INPUT "${ellipsoid_input}" EXIT 0 OUT "${ellipsoid_output}642.53\n")
cli_case(EllipsoidalHeightsOnOneThread
    ARGS --heights=ellipsoid --geoid={tiles}-grids/plane.gtx --threads 1 {tiles}
    INPUT "${ellipsoid_input}" EXIT 0 OUT "${ellipsoid_output}642.53\n")
cli_case(EllipsoidalHeightsInterpolated
    ARGS --heights ellipsoid --geoid {tiles}-grids/plane.gtx --interpolation bilinear {tiles}
    INPUT "45.749930555555556,7.25\n" EXIT 0 OUT "45.749930555555556,7.25,1542.78\n")
cli_case(GeoidHeightsAreTheDefault ARGS --geoid {tiles}-grids/plane.gtx {tiles}
    INPUT "45.25,7.75\n" EXIT 0 OUT "45.25,7.75,1836\n")
cli_case(GeoidHeightsByName ARGS --heights geoid {tiles} INPUT "45.25,7.75\n" EXIT 0
    OUT "45.25,7.75,1836\n")
cli_case(UnknownHeights ARGS --heights orthometric {tiles} EXIT 1
    ERR "Error: --heights needs geoid or ellipsoid, not 'orthometric'.\n${usage}")
cli_case(HeightsWithoutAName ARGS {tiles} --heights EXIT 1
    ERR "Error: --heights needs geoid or ellipsoid.\n${usage}")
cli_case(GeoidWithoutAFile ARGS {tiles} --geoid EXIT 1
    ERR "Error: --geoid needs a geoid grid file.\n${usage}")
cli_case(MissingGeoidGrid ARGS --heights ellipsoid --geoid {tiles}-grids/none.gtx {tiles}
    INPUT "45.25,7.75\n" EXIT 1
    ERR "Error: the geoid grid {tiles}-grids/none.gtx does not exist.\n")
# A grid named is checked even for geoid heights.
cli_case(ShortGeoidGrid ARGS --geoid {tiles}-grids/short.gtx {tiles} INPUT "45.25,7.75\n" EXIT 1
    ERR "Error: the geoid grid {tiles}-grids/short.gtx holds 520 bytes, but its header's 11 x 11 values need 524.\n")
# A 3 arc-second tile (srtm3/N45E007): rows and columns 1200 a degree.
# (row 300, col 300) holds 360600 % 30011 = 468, (600, 600) 936, and
# bilinear halfway between (600, 600) and (600, 601) 936.5.
cli_case(ThreeArcSecondTile ARGS {tiles}/srtm3
    INPUT "45.75,7.25\n45.5,7.5\n" EXIT 0 OUT "45.75,7.25,468\n45.5,7.5,936\n")
cli_case(ThreeArcSecondTileBilinear ARGS --interpolation bilinear {tiles}/srtm3
    INPUT "45.5,7.500416666666667\n" EXIT 0 OUT "45.5,7.500416666666667,936.5\n")

# Tiles as distributed (the fixture's N01E001 to N08E008): read like plain
# ones, and refused with the archive's path where broken. At (lat + 0.5,
# lon + 0.5), row 1800 column 1800, pattern tile t holds 1224 + 1009 t.
cli_case(CompressedTiles ARGS {tiles}
    INPUT "1.5,1.5\n2.5,2.5\n3.5,3.5\n4.5,4.5\n5.5,5.5\n6.5,6.5\n7.5,7.5\n8.5,8.5\n1.25,1.25\n" EXIT 0
    OUT "1.5,1.5,4251\n2.5,2.5,5260\n3.5,3.5,6269\n4.5,4.5,7278\n5.5,5.5,\n6.5,6.5,\n7.5,7.5,\n8.5,8.5,\n1.25,1.25,3063\n"
    ERR "Error: Failed to read all data from {tiles}/N05E005.hgt.gz
Warning: Tile file for N05E005.hgt not found or is invalid.
Warning: Invalid file size for {tiles}/N06E006.hgt.gz. Expected 25934402 bytes, but got more than 25934402 bytes.
Warning: Tile file for N06E006.hgt not found or is invalid.
Error: Failed to read all data from {tiles}/N07E007.hgt.zip
Warning: Tile file for N07E007.hgt not found or is invalid.
Error: Failed to read all data from {tiles}/N08E008.hgt.zip
Warning: Tile file for N08E008.hgt not found or is invalid.\n")
# The first form that exists is the tile, even when it is broken: an empty
# N09E009.hgt hides the good N09/N09E009.hgt.gz after it, and its warning
# names the file to take away.
cli_case(BrokenFormHidesTheFormsAfterIt ARGS {tiles} INPUT "9.5,9.5\n" EXIT 0
    OUT "9.5,9.5,\n"
    ERR "Warning: Invalid file size for {tiles}/N09E009.hgt. Expected 25934402 bytes, but got 0 bytes.
Warning: Tile file for N09E009.hgt not found or is invalid.\n")

# Header, blank and comment lines
cli_case(Header ARGS {tiles} INPUT "lat,lon,name\n45.07,7.68,Turin\n" EXIT 0
    OUT "lat,lon,name,elevation\n45.07,7.68,Turin,24185\n")
cli_case(HeaderAfterComment ARGS {tiles} INPUT "# sites\n\nlatitude\tlongitude\n45.07\t7.68\n" EXIT 0
    OUT "# sites\n\nlatitude\tlongitude\televation\n45.07\t7.68\t24185\n")
# The header question stays open over reads that hold only comment lines.
string(REPEAT "# the sites of the survey\n" 20000 many_comments)
foreach(threads 1 4)
    cli_case(HeaderAfterManyCommentLines${threads}Threads ARGS --threads ${threads} {tiles}
        INPUT "${many_comments}\nlat,lon\n45.07,7.68\n" EXIT 0
        OUT "${many_comments}\nlat,lon,elevation\n45.07,7.68,24185\n")
endforeach()
cli_case(BlankAndCommentLinesPassThrough ARGS {tiles} INPUT "45.07,7.68\n\n   \n# a, b\n45.25,7.75\n" EXIT 0
    OUT "45.07,7.68,24185\n\n   \n# a, b\n45.25,7.75,1836\n")

# Malformed lines: answered with an empty field, named, and the run fails
cli_case(MalformedLinesNamed ARGS {tiles}
    INPUT "45.07,7.68\nabc,7\n45.07abc,7.68\n0x2d,7\ninf,7\n1e999,7\n45.07\n45.25,7.75\n" EXIT 1
    OUT "45.07,7.68,24185\nabc,7,\n45.07abc,7.68,\n0x2d,7,\ninf,7,\n1e999,7,\n45.07 \n45.25,7.75,1836\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.
Error: Line 3 does not start with a latitude and a longitude.
Error: Line 4 does not start with a latitude and a longitude.
Error: Line 5 does not start with a latitude and a longitude.
Error: Line 6 does not start with a latitude and a longitude.
Error: Line 7 does not start with a latitude and a longitude.\n")
# A number must be all of its field, the second one too, wherever the line goes on.
cli_case(CommaFieldsMustBeWholeNumbers ARGS {tiles}
    INPUT "45.07,7.68\n45.07,7.68x\n45.07,7.68 x,Turin\n45.07e,7.68\n-45.07,-+7.68\n45.07,7.68e+\n" EXIT 1
    OUT "45.07,7.68,24185\n45.07,7.68x,\n45.07,7.68 x,Turin,\n45.07e,7.68,\n-45.07,-+7.68,\n45.07,7.68e+,\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.
Error: Line 3 does not start with a latitude and a longitude.
Error: Line 4 does not start with a latitude and a longitude.
Error: Line 5 does not start with a latitude and a longitude.
Error: Line 6 does not start with a latitude and a longitude.\n")
string(REPEAT "1234567,89" 7000 long_line)
cli_case(OverlongLineIsMalformed ARGS {tiles} INPUT "45.07,7.68\n${long_line}\r\n45.25,7.75\n" EXIT 1
    OUT "45.07,7.68,24185\n${long_line},\n45.25,7.75,1836\n"
    ERR "Error: Line 2 is longer than 65536 bytes.\n")
# Longer than the input buffer: it goes through in pieces, its CRLF still removed.
string(REPEAT "1234567,89" 120000 longer_than_buffer)
cli_case(LineLongerThanBufferStreamsThrough ARGS {tiles}
    INPUT "${longer_than_buffer}\r\n45.07,7.68\r\n" EXIT 1
    OUT "${longer_than_buffer},\n45.07,7.68,24185\n"
    ERR "Error: Line 1 is longer than 65536 bytes.\n")

# The length bound: 65,536 bytes of text, whatever ends the line.
string(REPEAT "x" 65536 longest_line)
cli_case(LineOfTheLongestLength ARGS {tiles} INPUT "45.07,7.68\n${longest_line}\r\n45.25,7.75\n" EXIT 1
    OUT "45.07,7.68,24185\n${longest_line} \n45.25,7.75,1836\n"
    ERR "Error: Line 2 does not start with a latitude and a longitude.\n")
cli_case(LineOneByteTooLong ARGS {tiles} INPUT "45.07,7.68\n${longest_line}x\r45.25,7.75\n" EXIT 1
    OUT "45.07,7.68,24185\n${longest_line}x \n45.25,7.75,1836\n"
    ERR "Error: Line 2 is longer than 65536 bytes.\n")
string(REPEAT "1\t2\t" 20000 long_tab_line)
cli_case(OverlongTabLine ARGS {tiles} INPUT "${long_tab_line}\n45.07\t7.68\n" EXIT 1
    OUT "${long_tab_line}\t\n45.07\t7.68\t24185\n"
    ERR "Error: Line 1 is longer than 65536 bytes.\n")
string(REPEAT "1;2;" 20000 long_semicolon_line)
cli_case(OverlongSemicolonLine ARGS {tiles} INPUT "45.07;7.68\n${long_semicolon_line}\n" EXIT 1
    OUT "45.07;7.68;24185\n${long_semicolon_line};\n"
    ERR "Error: Line 2 is longer than 65536 bytes.\n")
# Lines longer than a read (256 KiB) are streamed through in pieces: each
# still gets its own separator, from the whole line (here a comma in the
# first piece only).
string(REPEAT "1;2;" 80000 longer_semicolon_line)
string(REPEAT "1\t2\t" 80000 longer_tab_line)
cli_case(OverlongLinesLongerThanARead ARGS {tiles}
    INPUT "${longer_semicolon_line}\n${longer_tab_line}\nx,${longer_semicolon_line}\n45.07;7.68\n" EXIT 1
    OUT "${longer_semicolon_line};\n${longer_tab_line}\t\nx,${longer_semicolon_line},\n45.07;7.68;24185\n"
    ERR "Error: Line 1 is longer than 65536 bytes.\nError: Line 2 is longer than 65536 bytes.\nError: Line 3 is longer than 65536 bytes.\n")
# Standard input from a regular file is read 256 KiB at a time: here the
# longest line's CR is the first read's last byte, and its LF the second's
# first. (One point, 98,298 comment lines, then the long line at byte 196,607.)
string(REPEAT "#\n" 98298 comment_lines)
cli_case(CrLfSplitByAReadOfAFile ARGS {tiles}
    INPUT "45.25,7.75\n${comment_lines}${longest_line}\r\n45.07,7.68\n" EXIT 1
    OUT "45.25,7.75,1836\n${comment_lines}${longest_line} \n45.07,7.68,24185\n"
    ERR "Error: Line 98300 does not start with a latitude and a longitude.\n")

# No elevation: an empty field, warnings once per tile
cli_case(NoDataKinds ARGS {tiles}
    INPUT "91,7.68\n45.07,180\n45.5,7.5\n45,7.99999\n-33.9,18.4\n10.5,10.5\n" EXIT 0
    OUT "91,7.68,\n45.07,180,\n45.5,7.5,\n45,7.99999,\n-33.9,18.4,\n10.5,10.5,\n"
    ERR "Warning: Tile file for S34E018.hgt not found or is invalid.\n${size_warning}")
# Standard error tells its story in line order: a tile's warning comes where
# its first point is, between the messages of the lines around it.
cli_case(MessagesInLineOrder ARGS {tiles} INPUT "10.5,10.5\nabc,7\n-33.9,18.4\nx,y\n" EXIT 1
    OUT "10.5,10.5,\nabc,7,\n-33.9,18.4,\nx,y,\n"
    ERR "${size_warning}Error: Line 2 does not start with a latitude and a longitude.
Warning: Tile file for S34E018.hgt not found or is invalid.
Error: Line 4 does not start with a latitude and a longitude.\n")
cli_case(EachTileProblemReportedOnce ARGS {tiles}
    INPUT "10.5,10.5\n-33.9,18.4\n10.25,10.75\n-33.5,18.5\n10.5,10.5\n" EXIT 0
    OUT "10.5,10.5,\n-33.9,18.4,\n10.25,10.75,\n-33.5,18.5,\n10.5,10.5,\n"
    ERR "${size_warning}Warning: Tile file for S34E018.hgt not found or is invalid.\n")
cli_case(HalfwayTies ARGS {tiles} INPUT "0.15125 0.15125\n-0.5 -0.84875\n-0.99625 -0.5\n" EXIT 0
    OUT "0.15125 0.15125 22184\n-0.5 -0.84875 1987\n-0.99625 -0.5 15875\n")
cli_case(SmallMemoryBudget ARGS --memory 0 --statistics --threads 1 {tiles}
    INPUT "45.07,7.68\n0.5,0.00375\n45.07,7.68\n0.5,0.00375\n" EXIT 0
    OUT "45.07,7.68,24185\n0.5,0.00375,447\n45.07,7.68,24185\n0.5,0.00375,447\n"
    ERR "Statistics: tiles loaded 0, dropped 0, unusable 0; samples read in place 4; tiles kept 0.\n")

# Options and usage
cli_case(EmptyDirectory ARGS {empty} INPUT "45.07,7.68\n" EXIT 1
    ERR "Error: the tile directory must not be empty.\n${usage}")
cli_case(NonAsciiDirectory ARGS "{tiles}/Höhe-高さ" INPUT "45.07,7.68\n10.5,10.5\n" EXIT 0
    OUT "45.07,7.68,24185\n10.5,10.5,\n"
    ERR "Warning: Invalid file size for {tiles}/Höhe-高さ/N10E010.hgt. Expected 25934402 bytes, but got 25934401 bytes.
Warning: Tile file for N10E010.hgt not found or is invalid.\n")
cli_case(BadThreads ARGS --threads 0 {tiles} EXIT 1
    ERR "Error: --threads needs a number from 1 to 1024, not '0'.\n${usage}")
cli_case(ThreadsWithoutValue ARGS {tiles} --threads EXIT 1
    ERR "Error: --threads needs a number from 1 to 1024.\n${usage}")
cli_case(MemoryTooLargeForTheProcess POSIX_ONLY ARGS --memory 18446744073709551615 {tiles} EXIT 1
    ERR "Error: --memory 18446744073709551615 is too large for a 64-bit process; the largest is 17592186044415.\n${usage}")
cli_case(MemoryTooLargeForA32BitProcess WINDOWS_ONLY ARGS --memory 4096 {tiles} EXIT 1
    ERR "Error: --memory 4096 is too large for a 32-bit process; the largest is 4095.\n${usage}")
cli_case(Help ARGS --help EXIT 0 OUT "${usage}")
cli_case(Version ARGS --version EXIT 0 OUT "varnquery-batch 1.0.0\n")
cli_case(NoDirectory EXIT 1 ERR "Error: no tile directory given.\n${usage}")
cli_case(TwoDirectories ARGS {tiles} {tiles} EXIT 1
    ERR "Error: only one tile directory may be given.\n${usage}")
cli_case(UnknownOption ARGS --fast {tiles} EXIT 1 ERR "Error: unknown option '--fast'.\n${usage}")
cli_case(BadMemory ARGS --memory=lots {tiles} EXIT 1
    ERR "Error: --memory needs a number of MiB, not 'lots'.\n${usage}")
cli_case(MemoryWithoutValue ARGS {tiles} --memory EXIT 1
    ERR "Error: --memory needs a number of MiB.\n${usage}")
cli_case(DirectoryAfterDoubleDash ARGS --memory=64 -- {tiles} INPUT "45.07,7.68\n" EXIT 0
    OUT "45.07,7.68,24185\n")

# Failures of the streams
cli_case(StandardOutputFull POSIX_ONLY STDOUT_FILE /dev/full ARGS {tiles} INPUT "45.07,7.68\n"
    EXIT 1 ERR "Error: Failed to write to standard output.\n")
cli_case(HelpToAFullOutput POSIX_ONLY STDOUT_FILE /dev/full ARGS --help
    EXIT 1 ERR "Error: Failed to write to standard output.\n")
cli_case(VersionToAClosedOutput POSIX_ONLY CLOSE_STDOUT ARGS --version
    EXIT 1 ERR "Error: Failed to write to standard output.\n")
cli_case(StandardInputUnreadable POSIX_ONLY STDIN_FILE {tiles} ARGS {tiles} EXIT 1
    ERR "Error: Failed to read standard input.\n")

# Out of memory for a tile: every answer before the line that needed it
# still comes out, then the error; with one thread or several. The tile is
# compressed, so it is loaded whole however few its points.
string(REPEAT "91,0\n" 5000 out_of_range_lines)
string(REPEAT "91,0,\n" 5000 out_of_range_answers)
# Room for the program, not for a 25.9 MB tile; libgeotiff, where it is linked
# rather than opened for the first GeoTIFF, brings PROJ and its libraries,
# about 25 MB of address space more.
if(VARNQUERY_TIFF AND NOT VARNQUERY_GEOTIFF_SONAME)
    set(address_space_kb 50000)
else()
    set(address_space_kb 20000)
endif()
foreach(threads 1 4)
    cli_case(OutOfMemoryKeepsEarlierAnswers${threads}Threads POSIX_ONLY UNSANITIZED_ONLY
        ADDRESS_SPACE_KB ${address_space_kb} ARGS --threads ${threads} {tiles}
        INPUT "${out_of_range_lines}1.5,1.5\n91,0\n" EXIT 1
        OUT "${out_of_range_answers}"
        ERR "An unexpected error occurred: std::bad_alloc\n")
endforeach()
