# Builds the browser console with npm and embeds its output tree as "html/...".
# `npm ci` runs only when package-lock.json changed since the last install (a copy of it is
# kept in node_modules), so rebuilds and several build folders don't reinstall every time.
# The npm build writes into the build folder (DORVIK_CONSOLE_OUT), never into the source tree.
set(CONSOLE_SRC ${PROJECT_SOURCE_DIR}/console)
set(CONSOLE_OUT ${CMAKE_BINARY_DIR}/console-out)
set(CONSOLE_STAMP ${CMAKE_BINARY_DIR}/console-out.stamp)
set(EMBED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_html.cc)

file(GLOB_RECURSE CONSOLE_INPUTS CONFIGURE_DEPENDS
  ${CONSOLE_SRC}/src/*
  ${CONSOLE_SRC}/static/*
  ${CONSOLE_SRC}/scripts/*
  ${CONSOLE_SRC}/package.json
  ${CONSOLE_SRC}/package-lock.json
  ${CONSOLE_SRC}/*.config.*)
list(FILTER CONSOLE_INPUTS EXCLUDE REGEX "/(node_modules|build|\\.svelte-kit)/")
# The console shows the project's version: a new version rebuilds it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/console-version.txt CONTENT "${PROJECT_VERSION}\n")
list(APPEND CONSOLE_INPUTS ${CMAKE_BINARY_DIR}/console-version.txt)

find_program(NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${CONSOLE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CONSOLE_OUT}
  COMMAND ${CMAKE_COMMAND} -E env DORVIK_CONSOLE_OUT=${CONSOLE_OUT} DORVIK_VERSION=${PROJECT_VERSION}
          sh -c "cmp -s package-lock.json node_modules/.dorvik-lock || { ${NPM} ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.dorvik-lock; } && ${NPM} run build"
  COMMAND ${CMAKE_COMMAND} -E touch ${CONSOLE_STAMP}
  WORKING_DIRECTORY ${CONSOLE_SRC}
  DEPENDS ${CONSOLE_INPUTS}
  COMMENT "Building the console (npm ci && npm run build)"
  VERBATIM)

add_custom_command(
  OUTPUT ${EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CONSOLE_OUT} -DPREFIX=html -DOUT=${EMBED_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${CONSOLE_STAMP} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the console tree"
  VERBATIM)

# The table of embedded files; the declarations live in base/embedded.h.
add_library(dorvik_html STATIC ${EMBED_CPP} ${PROJECT_SOURCE_DIR}/src/base/embedded.cc)
target_include_directories(dorvik_html PRIVATE ${PROJECT_SOURCE_DIR}/src)
