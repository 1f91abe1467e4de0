# Installation, the exported CMake package and CPack: the tool with its man
# page and documents (component "runtime"), the reader library with its
# headers and package files (component "development").
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
    # A Windows archive keeps the executable and its documents side by side.
    set(varnquery_bin_dir .)
    set(varnquery_doc_dir .)
else()
    set(varnquery_bin_dir ${CMAKE_INSTALL_BINDIR})
    set(varnquery_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnquery)
endif()
set(varnquery_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/varnquery)

install(TARGETS varnquery varnquery-batch RUNTIME DESTINATION ${varnquery_bin_dir} COMPONENT runtime)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${varnquery_doc_dir} COMPONENT runtime)

set(VARNQUERY_DATE ${VARNQUERY_RELEASE_DATE})
foreach(page varnquery varnquery-batch)
    configure_file(docs/${page}.1.in ${PROJECT_BINARY_DIR}/${page}.1 @ONLY)
    if(NOT WIN32)
        install(FILES ${PROJECT_BINARY_DIR}/${page}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    endif()
endforeach()

# The server (its page is built into it), its man page and its systemd unit,
# installed but not enabled, with the unit's settings.
if(VARNQUERY_SERVER)
    install(TARGETS varnquery-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    configure_file(docs/varnquery-serve.1.in ${PROJECT_BINARY_DIR}/varnquery-serve.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/varnquery-serve.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
    # Below the prefix: /usr/lib/systemd/system and /etc/default for /usr.
    install(FILES source/server/systemd/varnquery-serve.service
        DESTINATION lib/systemd/system COMPONENT server)
    install(FILES source/server/systemd/varnquery-serve.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME varnquery-serve
        COMPONENT server)
endif()

# The downloader and its man page, a package of its own: it alone needs
# libcurl, expat, libtiff and libgeotiff.
if(VARNQUERY_FETCH)
    install(TARGETS varnquery-fetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT fetch)
    configure_file(docs/varnquery-fetch.1.in ${PROJECT_BINARY_DIR}/varnquery-fetch.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/varnquery-fetch.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT fetch)
endif()

install(TARGETS varnquery_elevation varnquery_store EXPORT varnqueryTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT varnqueryTargets NAMESPACE varnquery::
    DESTINATION ${varnquery_package_dir} COMPONENT development)
configure_package_config_file(cmake/varnqueryConfig.cmake.in
    ${PROJECT_BINARY_DIR}/varnqueryConfig.cmake
    INSTALL_DESTINATION ${varnquery_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnqueryConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/varnqueryConfig.cmake
    ${PROJECT_BINARY_DIR}/varnqueryConfigVersion.cmake
    DESTINATION ${varnquery_package_dir} COMPONENT development)

set(CPACK_PACKAGE_NAME varnquery)
set(CPACK_PACKAGE_VENDOR "The varnquery developers")
# The first line of every package's description; each adds its own below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terrain elevation from SRTM 1-arc-second HGT tiles")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_PACKAGE_FILE_NAME varnquery-${PROJECT_VERSION}-win32)
else()
    # As Debian splits it: the tools, the library for developers, the module,
    # the server.
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime development)
    if(VARNQUERY_PYTHON)
        list(APPEND CPACK_COMPONENTS_ALL python)
    endif()
    if(VARNQUERY_SERVER)
        list(APPEND CPACK_COMPONENTS_ALL server)
    endif()
    if(VARNQUERY_FETCH)
        list(APPEND CPACK_COMPONENTS_ALL fetch)
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The varnquery developers")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # dpkg-shlibdeps sees linked libraries only: libgeotiff, which the store
    # opens on demand, is named here, by Debian's rule for a library's package
    # (libgeotiff.so.5 is in libgeotiff5).
    set(store_depends "")
    if(VARNQUERY_GEOTIFF_SONAME MATCHES "^lib(.+)\\.so\\.([0-9]+)$")
        set(store_depends "lib${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
        if(CMAKE_MATCH_1 MATCHES "[0-9]$")
            set(store_depends "lib${CMAKE_MATCH_1}-${CMAKE_MATCH_2}")
        endif()
    endif()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME varnquery)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${store_depends}")
    set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
        "varnquery prints the terrain elevation in metres at a latitude and longitude,
read from a directory of SRTM 1-arc-second HGT tiles by nearest sample;
varnquery-batch answers many points from standard input.")
    # The EGM96 grid that ellipsoidal heights over SRTM tiles use by default.
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS proj-data)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarnquery-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev, zlib1g-dev, libtiff-dev, libgeotiff-dev")
    set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
        "The development files of varnquery's ElevationReader and TileStore library:
the static libraries, their headers and their CMake package (varnquery::elevation,
the one-point reader; varnquery::store, the bounded tile store).")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-varnquery)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
    if(store_depends)
        string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", ${store_depends}")
    endif()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS proj-data)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-pandas")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/cmake/debian/python3-varnquery/postinst
        ${PROJECT_SOURCE_DIR}/cmake/debian/python3-varnquery/prerm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_SERVER_PACKAGE_NAME varnquery-server)
    set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
    set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${store_depends}")
    set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/cmake/debian/varnquery-server/conffiles
        ${PROJECT_SOURCE_DIR}/cmake/debian/varnquery-server/postinst
        ${PROJECT_SOURCE_DIR}/cmake/debian/varnquery-server/prerm
        ${PROJECT_SOURCE_DIR}/cmake/debian/varnquery-server/postrm)
    set(CPACK_DEBIAN_SERVER_DESCRIPTION
        "varnquery-serve, an HTTP elevation service, answers in the shapes that web
maps and route apps already speak (/v1/<dataset>, /api/v1/lookup), streams
CSV for big jobs and serves a profile page; bounded in memory, time and size.
The systemd unit varnquery-serve.service is installed but not enabled.")
    set(CPACK_DEBIAN_FETCH_PACKAGE_NAME varnquery-fetch)
    set(CPACK_DEBIAN_FETCH_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_FETCH_PACKAGE_DEPENDS "${store_depends}")
    set(CPACK_DEBIAN_FETCH_DESCRIPTION
        "varnquery-fetch downloads exactly the SRTM or Copernicus DEM tiles that a
box, a GPX track or a file of points needs, several at once, with retries and
resumed transfers; each file is checked before it is renamed into place.")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION
        "The varnquery module for Python (numpy, Dask): varnquery.Reader answers
points and numpy arrays of points; varnquery.dask adds an elevation column
to a Dask DataFrame.")
endif()
include(CPack)
