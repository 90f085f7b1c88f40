# Writes the page's HTML (IN) into a C++ source (OUT) as one raw text constant.
file(READ ${IN} html)
string(FIND "${html}" ")devcore_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "page.html must not contain the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from page.html; edit that file instead.\n"
  "#include \"page.hpp\"\n"
  "namespace devcore {\n"
  "std::string_view PageHtml() {\n"
  "  static constexpr char kPage[] = R\"devcore_page(${html})devcore_page\";\n"
  "  return {kPage, sizeof kPage - 1};\n"
  "}\n"
  "}  // namespace devcore\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
