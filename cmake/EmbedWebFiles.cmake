# Writes a C++ source that holds the page's files as byte arrays, for
# WebFiles.h, so that the server carries its page inside the executable.
#
#   cmake -D OUTPUT=<file.cpp> -D WEB_DIR=<dir> -P EmbedWebFiles.cmake

cmake_minimum_required(VERSION 3.25)

set(files index.html app.js style.css favicon.svg)
set(type_html "text/html")
set(type_js "text/javascript")
set(type_css "text/css")
set(type_svg "image/svg+xml")
set(code "// Made by cmake/EmbedWebFiles.cmake from source/server/web; do not edit.\n")
string(APPEND code "#include \"WebFiles.h\"\n\nnamespace varnquery::server {\n\nnamespace {\n\n")
set(table "")
foreach(name IN LISTS files)
    string(REGEX REPLACE ".*\\." "" extension "${name}")
    set(type "${type_${extension}}; charset=utf-8")
    file(READ "${WEB_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(MAKE_C_IDENTIFIER "${name}" id)
    string(APPEND code "const unsigned char ${id}[] = {${bytes}};\n")
    string(APPEND table "    {\"${name}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(${id}), ${size})},\n")
endforeach()
string(APPEND code "\nconst WebFile files[] = {\n${table}};\n\n} // namespace\n\n")
string(APPEND code "const WebFile* find_web_file(std::string_view name)\n{\n")
string(APPEND code "    for (const WebFile& file : files) {\n        if (file.name == name) {\n")
string(APPEND code "            return &file;\n        }\n    }\n    return nullptr;\n}\n\n")
string(APPEND code "} // namespace varnquery::server\n")
file(WRITE "${OUTPUT}.new" "${code}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
