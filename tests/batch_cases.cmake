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
  --memory MIB  memory for cached tiles, in MiB (default 1024)
  --help        show this text and exit
  --version     show the version and exit
")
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
cli_case(CrlfLineEnds ARGS {tiles} INPUT "lat,lon\r\n45.07,7.68\r\n# note\r\n\r\n" EXIT 0
    OUT "lat,lon,elevation\n45.07,7.68,24185\n# note\n\n")
cli_case(LastLineWithoutLineEnd ARGS {tiles} INPUT "45.07,7.68\n45.25,7.75" EXIT 0
    OUT "45.07,7.68,24185\n45.25,7.75,1836\n")
cli_case(EmptyInput ARGS {tiles} INPUT "" EXIT 0 OUT "")
# Decimal forms only, the whole field: the same under every locale.
cli_case(NumberForms ARGS {tiles} INPUT "45.07,7.68\n+45.07,7.68\n4.507e1,768E-2\n.5,.5\n" EXIT 0
    OUT "45.07,7.68,24185\n+45.07,7.68,24185\n4.507e1,768E-2,24185\n.5,.5,2233\n")

# Header, blank and comment lines
cli_case(Header ARGS {tiles} INPUT "lat,lon,name\n45.07,7.68,Turin\n" EXIT 0
    OUT "lat,lon,name,elevation\n45.07,7.68,Turin,24185\n")
cli_case(HeaderAfterComment ARGS {tiles} INPUT "# sites\n\nlatitude\tlongitude\n45.07\t7.68\n" EXIT 0
    OUT "# sites\n\nlatitude\tlongitude\televation\n45.07\t7.68\t24185\n")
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
cli_case(SmallMemoryBudget ARGS --memory 0 {tiles}
    INPUT "45.07,7.68\n0.5,0.00375\n45.07,7.68\n0.5,0.00375\n" EXIT 0
    OUT "45.07,7.68,24185\n0.5,0.00375,447\n45.07,7.68,24185\n0.5,0.00375,447\n")

# Options and usage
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
cli_case(StandardInputUnreadable POSIX_ONLY STDIN_FILE {tiles} ARGS {tiles} EXIT 1
    ERR "Error: Failed to read standard input.\n")
