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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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
    # As Debian splits it: the tools, the library for developers, the module.
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime development)
    if(VARNQUERY_PYTHON)
        list(APPEND CPACK_COMPONENTS_ALL python)
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The varnquery developers")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME varnquery)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
    set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
        "terrain elevation at points from SRTM 1-arc-second HGT tiles
varnquery prints the terrain elevation in metres at a latitude and longitude,
read from a directory of SRTM 1-arc-second HGT tiles by nearest sample;
varnquery-batch answers many points from standard input.")
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarnquery-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev, zlib1g-dev")
    set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
        "varnquery's ElevationReader and TileStore library (development files)
The static libraries, their headers and their CMake package (varnquery::elevation,
the one-point reader; varnquery::store, the bounded tile store).")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-varnquery)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-pandas")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/cmake/debian/python3-varnquery/postinst
        ${PROJECT_SOURCE_DIR}/cmake/debian/python3-varnquery/prerm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION
        "terrain elevation from SRTM HGT tiles for Python (numpy, Dask)
The varnquery module: varnquery.Reader answers points and numpy arrays of
points; varnquery.dask adds an elevation column to a Dask DataFrame.")
endif()
include(CPack)
