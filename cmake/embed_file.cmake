# Writes OUTPUT, a C++ source whose function FUNCTION (declared in HEADER)
# returns the bytes of INPUT. Run with cmake -P.
#
# With REPLACE, a JSON file {"replacements": [{"windows": A, "linux": B}, ...]},
# each text A is replaced by its B first: the page of the Linux build says
# what is true there. Every A must occur exactly once, so that a page edit
# that changes one fails the build instead of leaving the other system's
# words in place.
if(DEFINED REPLACE AND NOT REPLACE STREQUAL "")
  file(READ ${INPUT} text)
  file(READ ${REPLACE} table)
  string(JSON count LENGTH "${table}" replacements)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON from GET "${table}" replacements ${i} windows)
      string(JSON to GET "${table}" replacements ${i} linux)
      string(FIND "${text}" "${from}" first)
      string(FIND "${text}" "${from}" final REVERSE)
      if(first EQUAL -1 OR NOT first EQUAL final)
        message(FATAL_ERROR "${INPUT} must hold exactly once the text to replace: ${from}")
      endif()
      string(REPLACE "${from}" "${to}" text "${text}")
    endforeach()
  endif()
  string(HEX "${text}" hex)
else()
  file(READ ${INPUT} hex HEX)
endif()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 16 bytes keep the generated file readable.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace fm {\n\n"
  "namespace {\n"
  "alignas(8) const unsigned char kBytes[${size} + 1] = {\n    ${bytes}0x00};\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n"
  "}\n\n"
  "}  // namespace fm\n")
