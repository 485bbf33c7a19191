# The interfaces beside the C one, included by the top-level CMakeLists.txt:
#   include/qvconnector.hpp    the header-only C++ interface, installed beside qvconnector.h
#   cmake/dotnet.cmake         the .NET assembly and its NuGet package (Linux, with Mono)
#   cmake/reference.cmake      the man(3) pages and the HTML reference (with Doxygen)
install(FILES ${PROJECT_SOURCE_DIR}/include/qvconnector.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
include(${CMAKE_CURRENT_LIST_DIR}/dotnet.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/reference.cmake)
