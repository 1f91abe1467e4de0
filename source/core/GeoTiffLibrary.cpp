/*
 * Fills a table of six libgeotiff function pointers once per process and hands out a pointer to
 * it. With VARNQUERY_GEOTIFF_SONAME defined, the first request opens that shared object and looks
 * up each name, and a failure comes back as null with its reason. Otherwise the table takes the
 * addresses linked into the program.
 */
#include "GeoTiffLibrary.h"

#ifdef VARNQUERY_GEOTIFF_SONAME
#include <dlfcn.h>
#endif

#include <mutex>

namespace varnquery::detail {

#ifdef VARNQUERY_GEOTIFF_SONAME

namespace {

std::string last_dl_error()
{
    // dlerror() clears the message it returns, so it is read just once, right after the failing
    // call.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

template <typename Call> bool find(void* object, const char* name, Call& call, std::string& error)
{
    void* address = dlsym(object, name);
    if (address == nullptr) {
        error = last_dl_error();
        return false;
    }
    call = reinterpret_cast<Call>(address);
    return true;
}

} // namespace

bool open_geotiff_library(const char* file, GeoTiffLibrary& library, std::string& error)
{
    // Never closed: libtiff keeps libgeotiff's tag extender for the process.
    void* object = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (object == nullptr) {
        error = last_dl_error();
        return false;
    }
    // Filled apart from the caller's table, which stays unchanged if a name is missing.
    GeoTiffLibrary found;
    if (!find(object, "XTIFFInitialize", found.initialize, error) ||
        !find(object, "XTIFFClose", found.close, error) ||
        !find(object, "GTIFNewEx", found.open_keys, error) ||
        !find(object, "GTIFGetUserData", found.user_data, error) ||
        !find(object, "GTIFKeyGetSHORT", found.key_short, error) ||
        !find(object, "GTIFFree", found.free_keys, error)) {
        // None of the calls found has been made here, so no tag extender has been installed
        // through them yet.
        dlclose(object);
        return false;
    }
    library = found;
    return true;
}

const GeoTiffLibrary* geotiff_library(std::string& error)
{
    static GeoTiffLibrary library;
    static std::string failure;
    static bool opened = false;
    static std::once_flag once;
    // A failed attempt is not repeated: later callers get the same stored reason.
    std::call_once(once, [] {
        std::string why;
        opened = open_geotiff_library(VARNQUERY_GEOTIFF_SONAME, library, why);
        if (!opened) {
            failure = "libgeotiff cannot be loaded (" + why + ")";
        }
    });
    if (!opened) {
        error = failure;
        return nullptr;
    }
    return &library;
}

#else // linked with the program: nothing to open

bool open_geotiff_library(const char*, GeoTiffLibrary& library, std::string&)
{
    // Set by position, so the order must match the fields of GeoTiffLibrary.
    library = {&XTIFFInitialize, &XTIFFClose,      &GTIFNewEx,
               &GTIFGetUserData, &GTIFKeyGetSHORT, &GTIFFree};
    return true;
}

const GeoTiffLibrary* geotiff_library(std::string& error)
{
    static GeoTiffLibrary library;
    static std::once_flag once;
    std::call_once(once, [&error] { open_geotiff_library(nullptr, library, error); });
    return &library;
}

#endif

} // namespace varnquery::detail
