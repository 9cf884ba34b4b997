# Writes a C++ source that holds files as byte arrays: one entry per file,
# named by its path below BASE. Run in script mode:
#   cmake -DBASE=dir -DOUTPUT=file.cpp -DFILES="a.png;b.png" -P embed_files.cmake
set(body "// Generated at build time from ${BASE}; do not edit.\n#include <cstddef>\n\nstruct EmbeddedFile {\n  const char* Name;\n  const unsigned char* Data;\n  size_t Size;\n};\n\nnamespace {\n")
set(index 0)
set(table "")
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char File${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", File${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const EmbeddedFile EmbeddedIcons[] = {\n${table}    {nullptr, nullptr, 0},\n};\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
