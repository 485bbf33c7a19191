# The reference of the C interface, made from the doc comments of include/qvconnector.h and
# installed with the headers (COMPONENT dev):
#   share/man/man3/    qvconnector(3), the overview, and one page per exported function
#                      (docs/reference/make_man3.py; ERRORS from docs/trace.md's table)
#   share/doc/qvconnector/html/    the HTML reference of qvconnector.h and qvconnector.hpp
#                      (Doxygen, docs/reference/Doxyfile.in), when Doxygen is present
if(WIN32)
  return()
endif()
set(QV_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference)
set(header ${PROJECT_SOURCE_DIR}/include/qvconnector.h)
set(reference_source ${PROJECT_SOURCE_DIR}/docs/reference)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_custom_command(OUTPUT ${QV_REFERENCE_DIR}/man3/qvconnector.3
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_REFERENCE_DIR}/man3
    COMMAND Python3::Interpreter ${reference_source}/make_man3.py ${header}
      ${PROJECT_SOURCE_DIR}/docs/trace.md ${QV_REFERENCE_DIR}/man3 ${PROJECT_VERSION}
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/docs/trace.md ${reference_source}/make_man3.py
    COMMENT "Writing the man(3) pages"
    VERBATIM)
  add_custom_target(qvconnector_man3 ALL DEPENDS ${QV_REFERENCE_DIR}/man3/qvconnector.3)
  install(DIRECTORY ${QV_REFERENCE_DIR}/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT dev)
else()
  message(STATUS "No Python 3: no man(3) pages")
endif()

# The Debian packages leave the HTML out (Doxygen's pages bundle their own copy of a JavaScript
# library, which a distribution package must not carry); the man(3) pages are the reference there.
option(QV_HTML_REFERENCE "Make and install the HTML reference when Doxygen is present" ON)
if(QV_HTML_REFERENCE)
  find_package(Doxygen)
endif()
if(QV_HTML_REFERENCE AND DOXYGEN_FOUND)
  configure_file(${reference_source}/Doxyfile.in ${QV_REFERENCE_DIR}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${QV_REFERENCE_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_REFERENCE_DIR}/html
    COMMAND Doxygen::doxygen ${QV_REFERENCE_DIR}/Doxyfile
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/include/qvconnector.hpp
      ${QV_REFERENCE_DIR}/Doxyfile
    COMMENT "Writing the HTML reference"
    VERBATIM)
  add_custom_target(qvconnector_html ALL DEPENDS ${QV_REFERENCE_DIR}/html/index.html)
  install(DIRECTORY ${QV_REFERENCE_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html
    COMPONENT dev)
else()
  message(STATUS "No HTML reference (Doxygen not found or QV_HTML_REFERENCE off)")
endif()
