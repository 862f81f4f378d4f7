# Script mode: writes ${OUT}, a C++ source defining the embedded tree ${VAR}.
file(GLOB files LIST_DIRECTORIES false ${ROOT}/${DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(1) const unsigned char d${i}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${DIR}/${name}\", std::string_view(reinterpret_cast<const char*>(d${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.
#include \"base/embedded_fs.hpp\"

namespace {
${body}
const kestrova::base::EmbeddedFile files[] = {
${table}  {\"\", {}},
};
}  // namespace

namespace kestrova::embedded {
extern const kestrova::base::EmbeddedFS ${VAR};
const kestrova::base::EmbeddedFS ${VAR}{std::span<const kestrova::base::EmbeddedFile>(files, ${i})};
}  // namespace kestrova::embedded
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
