# Compiles the files of one directory into a read-only tree (base::EmbeddedFS).
# kestrova_embed_tree(<target> <variable> <root> <dir>) defines
# `const kestrova::base::EmbeddedFS <variable>` in namespace kestrova::embedded,
# holding every regular file of <root>/<dir> under the path "<dir>/<name>".
# A new file in the folder is picked up when the build re-globs; a changed
# file regenerates the source.
function(kestrova_embed_tree target var root dir)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/${dir}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${var}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DVAR=${var} -DROOT=${root} -DDIR=${dir} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
