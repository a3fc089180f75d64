# The folder of the build tree where the component packages, the runtime
# libraries they link against (librtl.so, libdbrtl.so) and package-host land.
# Each library finds the others beside itself ($ORIGIN), so the folder can be
# copied as a whole.
set(TARVEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)

# Shared libraries of that folder: what they define is visible, as a runtime
# package's is.
function(tarvel_runtime_properties target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET default
    VISIBILITY_INLINES_HIDDEN OFF
    LIBRARY_OUTPUT_DIRECTORY ${TARVEL_PACKAGE_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${TARVEL_PACKAGE_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  # GCC's unique symbols would keep a library, and every library bound to
  # it, mapped after dlclose: packages could never be unloaded.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()

# A static library target of one folder: its sources, and its headers as the
# public file set rooted at the project's source folder, so that every
# include names its project path ("service/xml_dom.h").
function(tarvel_library target)
  cmake_parse_arguments(L "" "TYPE" "SOURCES;HEADERS;LINK" ${ARGN})
  if(NOT L_TYPE)
    set(L_TYPE STATIC)
  endif()
  add_library(${target} ${L_TYPE} ${L_SOURCES})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${L_HEADERS})
  target_link_libraries(${target} PUBLIC ${L_LINK})
endfunction()
