/*
 * Streams a GPX file through expat in pieces of 64 KiB and turns its points into needed cells. The
 * reading function keeps a GpxReader on its stack and hands expat a pointer to it, through which
 * the callbacks reach the caller's cells and problems. Bad XML or a bad point becomes a problem
 * and still returns true; a failed open, read or allocation returns false. Cells added before a
 * failure stay added.
 */
#include "LineParser.h"
#include "PointFiles.h"

#include <expat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varnquery::fetch {
namespace {

// Holds references to the caller's objects, so it must not outlive the call that made it.
struct GpxReader {
    XML_Parser parser;
    const std::string& path;
    NeededCells& cells;
    std::vector<std::string>& problems;
    bool declares_entities = false;

    std::string here() const
    {
        return path + " line " + std::to_string(XML_GetCurrentLineNumber(parser));
    }
};

// The element's name without a namespace prefix.
std::string_view local_name(const XML_Char* name)
{
    // The parser is made without namespace processing, so a prefix arrives as part of the name:
    // "gpx:trkpt" gives "trkpt".
    const std::string_view whole(name);
    const std::size_t colon = whole.rfind(':');
    return colon == std::string_view::npos ? whole : whole.substr(colon + 1);
}

void XMLCALL start_element(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& reader = *static_cast<GpxReader*>(data);
    const std::string_view element = local_name(name);
    if (element != "trkpt" && element != "rtept" && element != "wpt") {
        return;
    }
    const XML_Char* lat = nullptr;
    const XML_Char* lon = nullptr;
    // Expat passes names and values alternately and ends the array with a null name, hence the
    // step of two.
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
        if (std::strcmp(attribute[0], "lat") == 0) {
            lat = attribute[1];
        } else if (std::strcmp(attribute[0], "lon") == 0) {
            lon = attribute[1];
        }
    }
    double latitude = 0.0;
    double longitude = 0.0;
    // The null tests come first because parse_number must not be given a missing attribute.
    if (lat == nullptr || lon == nullptr || !lines::parse_number(lat, latitude) ||
        !lines::parse_number(lon, longitude)) {
        reader.problems.push_back(reader.here() + ": a " + std::string(element) +
                                  " without a numeric lat and lon");
        return;
    }
    // Numbers out of range are no problem here: add_point ignores them, so a latitude of 95 adds
    // nothing.
    reader.cells.add_point(latitude, longitude);
}

// Any entity declaration stops the parse: none is ever expanded.
void XMLCALL entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*)
{
    auto& reader = *static_cast<GpxReader*>(data);
    reader.declares_entities = true;
    // XML_FALSE makes the stop final, so XML_ParseBuffer reports an error; the flag set above
    // tells it from malformed XML.
    XML_StopParser(reader.parser, XML_FALSE);
}

} // namespace

bool read_gpx_file(const std::string& path, NeededCells& cells, std::vector<std::string>& problems,
                   std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        ::close(fd);
        error = "no memory for its parser";
        return false;
    }
    GpxReader reader{parser, path, cells, problems};
    XML_SetUserData(parser, &reader);
    XML_SetStartElementHandler(parser, start_element);
    XML_SetEntityDeclHandler(parser, entity_declaration);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = true;
    for (bool done = false; !done && ok;) {
        // The read goes straight into expat's own buffer, which must be asked for again before
        // each XML_ParseBuffer.
        void* const buffer = XML_GetBuffer(parser, 1 << 16);
        if (buffer == nullptr) {
            error = "no memory for its parser";
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, buffer, 1 << 16);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::strerror(errno);
            ok = false;
            break;
        }
        // A read of zero bytes is still passed on, as the final piece, so that expat can report a
        // document that is empty or cut short.
        done = got == 0;
        if (XML_ParseBuffer(parser, static_cast<int>(got), done ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            if (reader.declares_entities) {
                problems.push_back(reader.here() + ": it declares entities, which are not read");
            } else {
                problems.push_back(reader.here() + ": " +
                                   XML_ErrorString(XML_GetErrorCode(parser)));
            }
            // Leaves ok true: the file was readable, and its fault is already in problems.
            break;
        }
    }
    XML_ParserFree(parser);
    ::close(fd);
    return ok;
}

} // namespace varnquery::fetch
